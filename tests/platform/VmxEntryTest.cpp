// VM entry and exit of the simulated VMX, driven as a processor is: a VMCS
// written field by field, VMLAUNCH and VMRESUME through the monitor's entry
// routine, and a host RIP in this test that takes the exit. The entry's
// VMfail results and failed-entry exits, the scripted exit and what it
// saves, the spinning guest, and event delivery through the IVT and the
// IDT into guest memory.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "GuestStack.h"
#include "Hw.h"
#include "NestedWalk.h"
#include "Platform.h"
#include "Vanderpool/Vmcs.h"
#include "support/NestedTables.h"

// Checks a simulated VMX processor by entering guests and comparing what comes back. The fixture
// builds a valid VMCS and guest memory, a test changes the fields it is about, and Enter runs
// VMLAUNCH or VMRESUME. A refused instruction returns a status, while an exit continues at the
// host RIP, this routine, and ends in VmxTestLanded, which fills g_ExitRegs and jumps back into
// Enter through g_Landing. Exits come from scripted steps, event delivery, timers and interrupts,
// or guest bytes run in the execution mode. A launched VMCS must be resumed until it is cleared.
extern "C" void VmxTestExitLanding();

namespace {

using namespace Mon;

// Points at the jump buffer in the running Enter's frame, so it is valid only until that call
// returns. Enter sets it anew before each entry, and VmxTestLanded reads it.
sigjmp_buf* g_Landing;
uint64_t g_ExitRegs[16];   // R15 .. RAX, the RSP slot a copy of RAX

// Indices into both regs_ (what the guest starts with) and g_ExitRegs (what it had at the exit),
// which share one order. RDX lies between RCX and RBX at 13, which the tests write as a plain
// number.
constexpr uint32_t R_RAX = 15, R_RCX = 14, R_RBX = 12;

// The guest's memory: one run of pages below 4 GB, addressed physically.
constexpr uint32_t kGuestPages = 16;
// These are offsets into the guest's run of pages, not addresses: a VMCS field or descriptor needs
// G(offset), a host access Bytes(offset). The stack values are tops, and pushes go below them: a
// 16-byte frame on kUserStack fills 0x5FF0 to 0x5FFF, which leaves the start of page 0x5000 free
// for the data some tests keep there.
constexpr uint64_t kGdt = 0x1000, kIdt = 0x2000, kTss = 0x3000, kUserStack = 0x6000, kKernelStack = 0x8000;
constexpr uint64_t kIstStack = 0x7000, kPml4 = 0x9000, kPdpt = 0xA000, kPd = 0xB000;
// Flat 4 GB descriptors. The access byte 9B is present, DPL 0, code, accessed, and 93 is the same
// for data. The user pair has FB and F3, which differ only in DPL 3.
constexpr uint64_t kCode32 = 0x00CF9B000000FFFF, kData32 = 0x00CF93000000FFFF;
constexpr uint64_t kCode32User = 0x00CFFB000000FFFF, kData32User = 0x00CFF3000000FFFF;
// The flags nibble is A instead of C: L is set and D is clear, as 64-bit code requires.
constexpr uint64_t kCode64 = 0x00AF9B000000FFFF;

// Tells the two ways back from Enter apart. With exited true the guest state and exit fields are
// in the VMCS and status keeps its 0; with exited false status holds the VMfail result of the
// instruction.
struct Landed {
    bool exited = false;
    uint32_t status = 0;
};

// Owns the simulated processor's VMX state, one current VMCS and a small guest for the length of a
// test. W writes to whatever VMCS is current while F reads the one at vmcs_, so a test that
// changes one must change the other with it.
class StandInEntry : public ::testing::Test {
protected:
    // The order matters: the processor is reset before CR4.VMXE is set, VMXON needs that bit and a
    // region with the revision, VMWRITE needs the current VMCS that VMPTRLD makes, and
    // WriteValidVmcs needs the EPT root as well as the guest's pages.
    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        Plat::ResetCurrentCpu();
        Plat::VmxReset();
        Plat::SetVmxProfile(nullptr);
        // VMXON is refused while CR4.VMXE is clear, so this has to stand between the reset and
        // VmxOn.
        Plat::CurrentCpu().cr[4] = CR4_VMXE;
        vmxon_ = Region();
        vmcs_ = Region();
        // One contiguous run lets Bytes and G reach the whole guest by adding an offset to its
        // first page. The tests also put these addresses into 32-bit descriptors, registers and
        // instruction operands, so they have to fit in 32 bits.
        guest_ = Plat::PhysMemAllocContiguous(kGuestPages, true);
        ASSERT_NE(guest_, Plat::PHYS_NO_PAGE);
        // Zeroed so that what a test does not write reads as absent: empty gates and descriptors,
        // page-table entries that are not present, and counters that start at 0.
        std::memset(Plat::PhysMemPtr(guest_), 0, kGuestPages * 4096);
        // Unrestricted guests need EPT: the guest's pages map onto themselves.
        ept_ = std::make_unique<TestHost::NestedTables>(Plat::NestedFormat::EPT);
        // The mapping is by guest-physical address, so a page at G(off) is found at the same host
        // address. Tests can therefore write through Bytes and have the guest see it at G.
        for (uint64_t off = 0; off < kGuestPages * 4096ull; off += 4096)
            ept_->Map(G(off));
        ASSERT_EQ(Plat::VmxOn(vmxon_), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmptrld(vmcs_), Plat::VMX_SUCCEED);
        WriteValidVmcs();
    }

    // The VMX state goes first, so the simulated processor no longer refers to a VMCS or to nested
    // tables when their pages are given back. The guest's run was allocated as one piece but is
    // freed page by page.
    void TearDown() override
    {
        Plat::VmxReset();
        ept_.reset();
        for (uint64_t p : pages_)
            Plat::PhysMemFreePage(p);
        for (uint32_t i = 0; i < kGuestPages; i++)
            Plat::PhysMemFreePage(guest_ + i);
        Plat::ResetCurrentCpu();
    }

    // Makes a page usable as a VMXON region or VMCS: both must begin with the processor's revision
    // identifier. It returns a physical address, as the VMX instructions take, while PhysMemPtr
    // and the page list work with page numbers, hence the shift. The pages are freed in TearDown,
    // so a test may ask for as many as it needs.
    uint64_t Region()
    {
        uint64_t page = Plat::PhysMemAllocPage();
        std::memcpy(Plat::PhysMemPtr(page), &Plat::VMCS_REVISION_ID, 4);
        pages_.push_back(page);
        return page << 12;
    }

    // Guest-physical address of an offset in the guest's memory.
    uint64_t G(uint64_t offset) const { return (guest_ << 12) + offset; }
    // The host's view of the same byte that G names for the guest. Nothing checks the range: the
    // offset and the size of the access must stay within kGuestPages * 4096, which is 0x10000.
    uint8_t* Bytes(uint64_t offset) { return static_cast<uint8_t*>(Plat::PhysMemPtr(guest_)) + offset; }
    // The copy goes byte by byte, so the offset needs no alignment. T decides the width written,
    // which is why the callers name it: Put<uint16_t> changes two bytes and leaves its neighbours
    // alone.
    template <typename T> void Put(uint64_t offset, T value) { std::memcpy(Bytes(offset), &value, sizeof value); }
    template <typename T> T Get(uint64_t offset)
    {
        T value;
        std::memcpy(&value, Bytes(offset), sizeof value);
        return value;
    }

    // Writes through VMWRITE to the current VMCS. The assertion is fatal only for this function:
    // after a refused write the calling test still goes on, with the encoding printed in hex to
    // tell which field it was.
    static void W(uint32_t encoding, uint64_t value)
    {
        ASSERT_EQ(HwVmwrite(encoding, value), Plat::VMX_SUCCEED) << std::hex << encoding;
    }
    // Reads by the VMCS's address and not through VMREAD, so it also serves after an instruction
    // has failed.
    uint64_t F(uint32_t encoding) const { return Plat::VmcsPeek(vmcs_, encoding); }

    // The index is the processor's order: 0 ES, 1 CS, 2 SS, 3 DS, 4 FS, 5 GS. Base and limit are
    // written on every call, so leaving them out makes the segment flat again. The default limit
    // needs an access-rights value with the G bit, such as 0xC09B, since a limit above 1 MB
    // without it fails the entry checks.
    void Segment(uint32_t i, uint16_t sel, uint32_t ar, uint64_t base = 0, uint32_t limit = 0xFFFFFFFF)
    {
        W(VmcsGuestSegSel(i), sel);
        W(VmcsGuestSegBase(i), base);
        W(VmcsGuestSegLimit(i), limit);
        W(VmcsGuestSegAr(i), ar);
    }

    // Controls fitted to the recent profile, with unrestricted guest so
    // that the guest may run without paging; a 64-bit host; a guest in
    // 32-bit protected mode at CPL 0 over flat segments.
    void WriteValidVmcs()
    {
        // The tests repeat these control values and add bits to them, so a change here must be
        // carried over to the tests. Fields that are not written here, such as the event to
        // inject, interruptibility, activity state and pending debug exceptions, keep what the
        // VMCS held: calling this again does not clear them.
        W(VMCS_PIN_BASED_CONTROLS, 0x16 | VMX_PIN_EXTERNAL_INTERRUPT);
        W(VMCS_PROC_BASED_CONTROLS, 0x0401E172 | VMX_PROC_SECONDARY);
        W(VMCS_PROC_BASED_CONTROLS2, VMX_PROC2_UNRESTRICTED_GUEST | VMX_PROC2_EPT);
        W(VMCS_EPT_POINTER, ept_->Root());
        W(VMCS_EXIT_CONTROLS, 0x36DFF | VMX_EXIT_HOST_64 | VMX_EXIT_ACK_INTERRUPT);
        W(VMCS_ENTRY_CONTROLS, 0x11FF);
        W(VMCS_EXCEPTION_BITMAP, 0);
        // The host state has to pass its own checks: paging and protection on, CR4 with PAE for a
        // 64-bit host, selectors with RPL 0 and a TR that is not null.
        W(VMCS_HOST_CR0, 0x80000021);
        W(VMCS_HOST_CR4, CR4_VMXE | CR4_PAE);
        W(VMCS_HOST_CR3, Plat::CurrentCpu().cr[3]);
        W(VMCS_HOST_CS_SEL, 0x08);
        for (uint32_t f : {VMCS_HOST_SS_SEL, VMCS_HOST_DS_SEL, VMCS_HOST_ES_SEL})
            W(f, 0x10);
        W(VMCS_HOST_TR_SEL, 0x18);
        // An exit is a jump and not a return, so control comes back to the test only through this
        // address.
        W(VMCS_HOST_RIP, reinterpret_cast<uint64_t>(&VmxTestExitLanding));

        // PG is clear, which only an unrestricted guest may have. Without paging linear addresses
        // equal guest-physical ones, so G() values serve as code and data addresses.
        W(VMCS_GUEST_CR0, CR0_PE | CR0_ET | CR0_NE);
        W(VMCS_GUEST_CR4, CR4_VMXE);
        // A plain number and not an address in the guest's memory: tests that only look at the
        // saved RIP compare with it. Tests that execute guest code replace it with an address made
        // by G().
        W(VMCS_GUEST_RIP, 0x1000);
        W(VMCS_GUEST_RSP, G(kUserStack));
        // IF and bit 1, which is reserved and must be set. Delivery through an interrupt gate
        // therefore shows as 0x2 and through a trap gate as 0x202.
        W(VMCS_GUEST_RFLAGS, 0x202);
        // CS is accessed code, the loop below makes ES, SS and DS flat data, and FS and GS are
        // marked unusable, which spares them most of the segment checks.
        Segment(1, 0x08, 0xC09B);
        for (uint32_t i : {0u, 2u, 3u})
            Segment(i, 0x10, 0xC093);
        for (uint32_t i : {4u, 5u})
            Segment(i, 0, VMX_AR_UNUSABLE);
        W(VMCS_GUEST_LDTR_AR, VMX_AR_UNUSABLE);
        W(VMCS_GUEST_TR_SEL, 0x18);
        W(VMCS_GUEST_TR_BASE, G(kTss));
        W(VMCS_GUEST_TR_LIMIT, 0x67);
        W(VMCS_GUEST_TR_AR, 0x8B);
        W(VMCS_GUEST_GDTR_BASE, G(kGdt));
        // Eight descriptors, 0x00 to 0x3F. Seven are filled below; the slot at 0x38 stays free for
        // a test's own TSS.
        W(VMCS_GUEST_GDTR_LIMIT, 0x3F);
        W(VMCS_GUEST_IDTR_BASE, G(kIdt));
        W(VMCS_GUEST_IDTR_LIMIT, 0x7FF);
        // All ones means that there is no linked VMCS. Any other value is checked as a pointer to
        // one.
        W(VMCS_GUEST_VMCS_LINK_PTR, ~0ull);

        // The selectors follow from the position: 0x08 and 0x10 kernel code and data, 0x18 the
        // TSS, 0x20 and 0x28 user code and data (0x23 and 0x2B with RPL 3), 0x30 64-bit code. The
        // TSS base is split as descriptors want it, bits 0 to 23 from bit 16 on and bits 24 to 31
        // at the top.
        const uint64_t gdt[] = {0,           kCode32,     kData32,
                                0x00008B0000000067ull | (G(kTss) & 0xFFFFFF) << 16 | (G(kTss) >> 24 & 0xFF) << 56,
                                kCode32User, kData32User, kCode64};
        std::memcpy(Bytes(kGdt), gdt, sizeof gdt);
        // An event that arrives at CPL 3 for a CPL 0 handler takes its new stack from these two
        // fields of the 32-bit TSS.
        Put<uint32_t>(kTss + 4, static_cast<uint32_t>(G(kKernelStack)));   // ESP0
        Put<uint16_t>(kTss + 8, 0x10);                                     // SS0
    }

    // A 32-bit gate (or a 64-bit one, 16 bytes) of the guest's IDT.
    void Gate(uint32_t vector, uint16_t selector, uint64_t offset, uint8_t typeAttr, bool wide = false, uint8_t ist = 0)
    {
        // Splits the offset around the selector and type. Gate(0x30, 0x08, 0x2000, 0x8E) gives
        // 0x00008E0000082000 at kIdt + 0x180. In a wide gate the IST index takes the low bits of
        // the byte before the type, and offset bits 32 to 63 go into the second quadword.
        const uint64_t low = (offset & 0xFFFF) | uint64_t{selector} << 16 | uint64_t{ist} << 32 |
                             uint64_t{typeAttr} << 40 | (offset >> 16 & 0xFFFF) << 48;
        // The size of an entry also sets its place: vector 14 is at 0x70 in a 32-bit IDT but at
        // 0xE0 in a long-mode one.
        Put<uint64_t>(kIdt + (wide ? 16 : 8) * vector, low);
        if (wide)
            Put<uint64_t>(kIdt + 16 * vector + 8, offset >> 32);
    }

    // VMLAUNCH or VMRESUME; back here either because the instruction failed
    // or through the host RIP.
    Landed Enter(bool resume)
    {
        // The host's stack after an exit lies in this frame, below the test's frames, so leaving
        // the landing code is a jump up the stack that abandons nothing still in use.
        alignas(16) uint8_t hostStack[0x4000];
        // Poked by address and not written with VMWRITE, because one test enters on purpose with
        // no current VMCS. It is set on every call since the array's address belongs to this call.
        Plat::VmcsPoke(vmcs_, VMCS_HOST_RSP, reinterpret_cast<uint64_t>(hostStack + sizeof hostStack));
        Landed r;
        sigjmp_buf jump;
        g_Landing = &jump;
        // The first pass returns 0 and tries the entry. If VtxEnterGuest returns, the instruction
        // failed and its status counts; if the guest exits, sigsetjmp returns a second time with 1
        // and only exited is set. The signal mask is not saved, as its second argument is 0.
        if (sigsetjmp(jump, 0) == 0)
            r.status = VtxEnterGuest(regs_, resume ? 1 : 0);
        else
            r.exited = true;
        return r;
    }

    // Handed to the entry routine as the guest's general registers, in the order of g_ExitRegs.
    // Results of a run are read from g_ExitRegs, so a test that enters more than once sets the
    // registers it depends on before each entry.
    uint64_t regs_[16] = {};
    uint64_t vmxon_ = 0, vmcs_ = 0, guest_ = 0;
    std::unique_ptr<TestHost::NestedTables> ept_;
    std::vector<uint64_t> pages_;
};

} // namespace

// Ends an exit: frame points at sixteen registers in the order of g_ExitRegs. They are copied
// before the jump because the stack they lie on is given up by it. This does not return, and it
// may run only while an Enter is waiting.
extern "C" [[noreturn]] void VmxTestLanded(const uint64_t* frame)
{
    std::memcpy(g_ExitRegs, frame, sizeof g_ExitRegs);
    siglongjmp(*g_Landing, 1);
}

namespace {

using Plat::VmxExit;

// Covers the instruction's own failures, where control falls through to the caller. A failure with
// a current VMCS is VMfailValid and leaves an error number in it; without one there is no place
// for a number and the result is VMfailInvalid.
TEST_F(StandInEntry, ARefusedEntryFailsAsTheProcessorReportsIt)
{
    const struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint64_t>> fields;
        bool resume;
        uint32_t status;
        uint64_t error;
    } cases[] = {
        {"VMRESUME of a clear VMCS", {}, true, Plat::VMX_FAIL_VALID, VMXERR_VMRESUME_NOT_LAUNCHED},
        {"a must-be-one pin-based control clear", {{VMCS_PIN_BASED_CONTROLS, 0x1}}, false, Plat::VMX_FAIL_VALID,
         VMXERR_INVALID_CONTROL_FIELDS},
        {"a secondary control the processor lacks", {{VMCS_PROC_BASED_CONTROLS2, 0x80000000}}, false,
         Plat::VMX_FAIL_VALID, VMXERR_INVALID_CONTROL_FIELDS},
        {"host CR4 without VMXE", {{VMCS_HOST_CR4, 0}}, false, Plat::VMX_FAIL_VALID, VMXERR_INVALID_HOST_STATE},
        {"host CR0 with a bit beyond the fixed-1 mask", {{VMCS_HOST_CR0, 0x1'80000021}}, false, Plat::VMX_FAIL_VALID,
         VMXERR_INVALID_HOST_STATE},
        {"host CS with an RPL", {{VMCS_HOST_CS_SEL, 0x0B}}, false, Plat::VMX_FAIL_VALID, VMXERR_INVALID_HOST_STATE},
        {"no host TR", {{VMCS_HOST_TR_SEL, 0}}, false, Plat::VMX_FAIL_VALID, VMXERR_INVALID_HOST_STATE},
        {"a 32-bit host", {{VMCS_EXIT_CONTROLS, 0x36DFF & ~VMX_EXIT_HOST_64}}, false, Plat::VMX_FAIL_VALID,
         VMXERR_INVALID_HOST_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the last row's broken field back. This is enough here because the rows change only
        // fields that WriteValidVmcs writes, and because no entry succeeds, so the same VMCS stays
        // clear and can be launched again.
        WriteValidVmcs();
        for (const auto& f : c.fields)
            W(f.first, f.second);
        Landed r = Enter(c.resume);
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(F(VMCS_VM_INSTRUCTION_ERROR), c.error);
        // A refused VMLAUNCH must leave the VMCS clear, or the next row would fail with the wrong
        // error number.
        EXPECT_FALSE(Plat::VmcsLaunched(vmcs_));
    }
    // VMCLEAR on the current VMCS leaves the processor without one, which the last entry needs.
    ASSERT_EQ(HwVmclear(vmcs_), Plat::VMX_SUCCEED);
    EXPECT_EQ(Enter(false).status, Plat::VMX_FAIL_INVALID) << "no current VMCS";
}

// Here the controls and host state are valid, so the failure comes later and takes the exit path:
// control arrives at the host RIP, yet no guest ran. The reason 0x80000021 is 33, invalid guest
// state, with bit 31 marking a failed entry.
TEST_F(StandInEntry, AnEntryWithInvalidGuestStateExitsWithoutTouchingTheGuest)
{
    const struct Case {
        const char* name;
        uint32_t field;
        uint64_t value;
    } cases[] = {
        {"SS a code segment", VMCS_GUEST_SS_AR, 0xC09B},
        {"CS unusable", VMCS_GUEST_CS_AR, VMX_AR_UNUSABLE | 0x9B},
        {"DS not accessed", VMCS_GUEST_DS_AR, 0xC092},
        {"TR an available TSS", VMCS_GUEST_TR_AR, 0x89},
        {"CR4 without VMXE", VMCS_GUEST_CR4, 0},
        {"CR0 without NE", VMCS_GUEST_CR0, CR0_PE | CR0_ET},
        {"V86 with a segment other than F3", VMCS_GUEST_RFLAGS, 0x20202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteValidVmcs();
        W(c.field, c.value);
        // Clears what the last row left, so that a row which reports nothing cannot pass on the
        // old reason. It is poked because exit fields are read-only to VMWRITE on many processors.
        Plat::VmcsPoke(vmcs_, VMCS_EXIT_REASON, 0);
        Landed r = Enter(false);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(F(VMCS_EXIT_REASON), 0x80000021u);
        EXPECT_EQ(F(VMCS_GUEST_RIP), 0x1000u);
        EXPECT_FALSE(Plat::VmcsLaunched(vmcs_));
    }
    // A failed entry does not count as an entry, although it did reach the host RIP.
    EXPECT_EQ(Plat::VmxEntryCount(0), 0u);
}

// The processor's entry checks, one broken field (or the few a check needs
// to be reached alone) per row: the controls and the host state fail the
// instruction with their error number, the guest state fails the entry
// with the exit qualification; the guest is not entered.
TEST_F(StandInEntry, EachEntryCheckRefusesItsBrokenField)
{
    using Fields = std::vector<std::pair<uint32_t, uint64_t>>;
    // The same values as in WriteValidVmcs, named so that a row can add or leave out a single bit.
    // They must stay equal to it, otherwise a row would fail for a second reason.
    const uint32_t proc = 0x0401E172 | VMX_PROC_SECONDARY, pin = 0x16 | VMX_PIN_EXTERNAL_INTERRUPT;
    const uint32_t proc2 = VMX_PROC2_UNRESTRICTED_GUEST | VMX_PROC2_EPT;
    const uint32_t exit = 0x36DFF | VMX_EXIT_HOST_64 | VMX_EXIT_ACK_INTERRUPT, entry = 0x11FF;
    // The low twelve bits of the EPT pointer are stripped so that rows can supply their own. The
    // valid value is 0x1E: memory type 6 and, from bit 3, the walk length less one, 3 for four
    // levels. 0x20 | 6 thus asks for five levels.
    const uint64_t eptRoot = ept_->Root() & ~0xFFFull, vapic = G(0x4000);
    // The first is one bit beyond the widest physical address. The second has bit 47 set with bits
    // 48 to 63 clear, so it is not a sign extension of its lower 48 bits.
    const uint64_t beyondWidth = 1ull << 52, nonCanonical = 0x0000800000000000ull;
    const uint32_t info = VMX_INT_INFO_VALID, hw = VMX_INT_TYPE_HARDWARE_EXCEPTION << 8, ec = VMX_INT_INFO_ERROR_CODE;
    const uint64_t cr0 = CR0_PE | CR0_ET | CR0_NE, cr4 = CR4_VMXE;
    Put<uint8_t>(0x4080, 0x20);   // the virtual TPR: priority class 2
    Put<uint64_t>(kPdpt, 0x1000 | 0x5);   // a PDPTE with reserved bit 2
    // Fields that make the guest a 64-bit one.
    auto ia32e = [&](Fields more) {
        // Rows add their changes to a valid 64-bit guest. Such a guest needs all of these
        // together: the entry control, paging, PAE, a CR3, and a CS with L set and D clear.
        Fields f = {{VMCS_ENTRY_CONTROLS, entry | VMX_ENTRY_IA32E_GUEST},
                    {VMCS_GUEST_CR0, cr0 | CR0_PG},
                    {VMCS_GUEST_CR4, cr4 | CR4_PAE},
                    {VMCS_GUEST_CR3, G(kPml4)},
                    {VMCS_GUEST_CS_SEL, 0x30},
                    {VMCS_GUEST_CS_AR, 0xA09B}};
        // Appended, and the fields are written in order, so a later value for the same field wins.
        // A row that passes VMCS_GUEST_CR4 thereby replaces the valid value above it.
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    // A guest without unrestricted-guest rights: paging and protection on.
    auto restricted = [&](Fields more) {
        // The checks that tie SS's RPL to CS's, and a data segment's DPL to its RPL, apply only
        // when unrestricted guest is off. Turning it off makes PE and PG compulsory, so PG is
        // added here to keep that check from failing first.
        Fields f = {{VMCS_PROC_BASED_CONTROLS2, VMX_PROC2_EPT}, {VMCS_GUEST_CR0, cr0 | CR0_PG}};
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    // Valid virtual-8086 segments (selector 100h + i) but for the changes.
    auto v86 = [&](Fields more) {
        // 0x20202 is VM (bit 17), IF and the reserved bit 1.
        Fields f = {{VMCS_GUEST_RFLAGS, 0x20202}};
        for (uint32_t i = 0; i < 6; i++) {
            const uint64_t sel = 0x100 + i;
            // In virtual-8086 mode the base must be the selector times 16, the limit FFFFh and the
            // access rights F3h. DS has index 3 and selector 103h, so its base is 0x1030, and the
            // row that writes 0x1010 breaks this rule alone.
            f.insert(f.end(), {{VmcsGuestSegSel(i), sel}, {VmcsGuestSegBase(i), sel << 4},
                               {VmcsGuestSegLimit(i), 0xFFFF}, {VmcsGuestSegAr(i), 0xF3}});
        }
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    // A row may need extra fields so that only its own check fails. For "SS RPL not CS RPL", SS
    // gets selector 0x13 and DPL 3, which agree with each other, and CS becomes conforming, whose
    // DPL 0 may be below that of SS. What remains is RPL 3 against CS's RPL 0.
    const struct Case {
        const char* name;
        Fields fields;
        uint32_t error;           // the VMfail error; 0: a failed entry
        uint64_t qualification;   // of the failed entry
    } cases[] = {
        // VM-execution controls.
        {"five CR3-target values", {{VMCS_CR3_TARGET_COUNT, 5}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"I/O bitmap A not page-aligned",
         {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_IO_BITMAPS}, {VMCS_IO_BITMAP_A, 0x1008}, {VMCS_IO_BITMAP_B, 0x2000}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"I/O bitmap B beyond the physical-address width",
         {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_IO_BITMAPS}, {VMCS_IO_BITMAP_A, 0x1000}, {VMCS_IO_BITMAP_B, beyondWidth}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"MSR bitmap not page-aligned", {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_MSR_BITMAPS}, {VMCS_MSR_BITMAP, 0x1010}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"virtual-APIC page not page-aligned",
         {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_TPR_SHADOW}, {VMCS_VIRTUAL_APIC_ADDR, vapic + 0x10}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"TPR threshold above bit 3",
         {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_TPR_SHADOW}, {VMCS_VIRTUAL_APIC_ADDR, vapic}, {VMCS_TPR_THRESHOLD, 0x10}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"TPR threshold above the virtual TPR's class",
         {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_TPR_SHADOW}, {VMCS_VIRTUAL_APIC_ADDR, vapic}, {VMCS_TPR_THRESHOLD, 3}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"x2APIC virtualization without a TPR shadow", {{VMCS_PROC_BASED_CONTROLS2, proc2 | VMX_PROC2_X2APIC}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"x2APIC virtualization with APIC accesses virtualized",
         {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_TPR_SHADOW}, {VMCS_VIRTUAL_APIC_ADDR, vapic},
          {VMCS_PROC_BASED_CONTROLS2, proc2 | VMX_PROC2_X2APIC | VMX_PROC2_APIC_ACCESS}, {VMCS_APIC_ACCESS_ADDR, G(0x5000)}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"APIC-access page beyond the physical-address width",
         {{VMCS_PROC_BASED_CONTROLS2, proc2 | VMX_PROC2_APIC_ACCESS}, {VMCS_APIC_ACCESS_ADDR, beyondWidth}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"virtual NMIs without NMI exiting", {{VMCS_PIN_BASED_CONTROLS, pin | VMX_PIN_VIRTUAL_NMI}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"NMI-window exiting without virtual NMIs", {{VMCS_PROC_BASED_CONTROLS, proc | VMX_PROC_NMI_WINDOW}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"VPIDs enabled with VPID 0", {{VMCS_PROC_BASED_CONTROLS2, proc2 | VMX_PROC2_VPID}, {VMCS_VPID, 0}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"EPT pointer of memory type 1", {{VMCS_EPT_POINTER, eptRoot | 0x18 | 1}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"EPT pointer with a five-level walk", {{VMCS_EPT_POINTER, eptRoot | 0x20 | 6}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"EPT pointer with reserved bit 7", {{VMCS_EPT_POINTER, eptRoot | 0x80 | 0x1E}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"unrestricted guest without EPT", {{VMCS_PROC_BASED_CONTROLS2, VMX_PROC2_UNRESTRICTED_GUEST}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        // VM-exit and VM-entry controls.
        {"saving the preemption timer without the timer", {{VMCS_EXIT_CONTROLS, exit | VMX_EXIT_SAVE_PREEMPTION_TIMER}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"VM-exit MSR-store area not 16-byte aligned", {{VMCS_EXIT_MSR_STORE_COUNT, 1}, {VMCS_EXIT_MSR_STORE_ADDR, 0x1008}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"VM-entry MSR-load area beyond the physical-address width",
         {{VMCS_ENTRY_MSR_LOAD_COUNT, 2}, {VMCS_ENTRY_MSR_LOAD_ADDR, beyondWidth - 16}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"entry to SMM", {{VMCS_ENTRY_CONTROLS, entry | 1u << 10}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"injection of reserved type 1", {{VMCS_ENTRY_INT_INFO, info | 1u << 8 | 0x20}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"an NMI with vector 3", {{VMCS_ENTRY_INT_INFO, info | VMX_INT_TYPE_NMI << 8 | 3}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"a hardware exception with vector 32", {{VMCS_ENTRY_INT_INFO, info | hw | 32}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"#GP without its error code", {{VMCS_ENTRY_INT_INFO, info | hw | 13}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"#UD with an error code", {{VMCS_ENTRY_INT_INFO, info | hw | ec | 6}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"an error code of 17 bits", {{VMCS_ENTRY_INT_INFO, info | hw | ec | 13}, {VMCS_ENTRY_EXCEPTION_ERROR, 0x10000}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"interruption information reserved bit 12", {{VMCS_ENTRY_INT_INFO, info | 1u << 12 | 0x20}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"a software interrupt of length 0",
         {{VMCS_ENTRY_INT_INFO, info | VMX_INT_TYPE_SOFTWARE_INTERRUPT << 8 | 0x21}, {VMCS_ENTRY_INSTRUCTION_LENGTH, 0}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"a software exception of length 16",
         {{VMCS_ENTRY_INT_INFO, info | VMX_INT_TYPE_SOFTWARE_EXCEPTION << 8 | 3}, {VMCS_ENTRY_INSTRUCTION_LENGTH, 16}},
         VMXERR_INVALID_CONTROL_FIELDS, 0},
        {"other event with a vector", {{VMCS_ENTRY_INT_INFO, info | 7u << 8 | 1}}, VMXERR_INVALID_CONTROL_FIELDS, 0},
        // Host state.
        {"host CR3 beyond the physical-address width", {{VMCS_HOST_CR3, beyondWidth}}, VMXERR_INVALID_HOST_STATE, 0},
        {"host CR4 without PAE", {{VMCS_HOST_CR4, CR4_VMXE}}, VMXERR_INVALID_HOST_STATE, 0},
        {"host GS base not canonical", {{VMCS_HOST_GS_BASE, nonCanonical}}, VMXERR_INVALID_HOST_STATE, 0},
        {"host IDTR base not canonical", {{VMCS_HOST_IDTR_BASE, nonCanonical}}, VMXERR_INVALID_HOST_STATE, 0},
        {"host SYSENTER_EIP not canonical", {{VMCS_HOST_SYSENTER_EIP, nonCanonical}}, VMXERR_INVALID_HOST_STATE, 0},
        {"host RIP not canonical", {{VMCS_HOST_RIP, nonCanonical}}, VMXERR_INVALID_HOST_STATE, 0},
        // Guest control registers, debug registers and MSRs.
        {"CR0.PG without PE", {{VMCS_GUEST_CR0, CR0_ET | CR0_NE | CR0_PG}}, 0, 0},
        {"IA-32e mode without CR4.PAE", ia32e({{VMCS_GUEST_CR4, cr4}}), 0, 0},
        {"IA-32e mode without paging", ia32e({{VMCS_GUEST_CR0, cr0}}), 0, 0},
        {"CR4.PCIDE outside IA-32e mode", {{VMCS_GUEST_CR4, cr4 | 1ull << 17}}, 0, 0},
        {"CR3 beyond the physical-address width", {{VMCS_GUEST_CR3, beyondWidth}}, 0, 0},
        {"DEBUGCTL reserved bit 2", {{VMCS_GUEST_DEBUGCTL, 1ull << 2}}, 0, 0},
        {"DR7 above bit 31", {{VMCS_GUEST_DR7, 1ull << 32}}, 0, 0},
        {"SYSENTER_ESP not canonical", {{VMCS_GUEST_SYSENTER_ESP, nonCanonical}}, 0, 0},
        {"EFER.LMA loaded outside IA-32e mode", {{VMCS_ENTRY_CONTROLS, entry | 1u << 15}, {VMCS_GUEST_EFER, 1ull << 10}}, 0, 0},
        // Segments.
        {"SS RPL not CS RPL", restricted({{VMCS_GUEST_CS_AR, 0xC09F}, {VMCS_GUEST_SS_SEL, 0x13}, {VMCS_GUEST_SS_AR, 0xC0F3}}),
         0, 0},
        {"SS DPL not its RPL", restricted({{VMCS_GUEST_CS_AR, 0xC09F}, {VMCS_GUEST_SS_AR, 0xC0F3}}), 0, 0},
        {"a data segment's DPL below its RPL", restricted({{VMCS_GUEST_DS_SEL, 0x13}}), 0, 0},
        {"non-conforming CS DPL not SS DPL", {{VMCS_GUEST_CS_AR, 0xC0BB}}, 0, 0},
        {"conforming CS DPL above SS DPL", {{VMCS_GUEST_CS_AR, 0xC0FF}}, 0, 0},
        {"a data-segment CS with DPL 1", {{VMCS_GUEST_CS_AR, 0xC0B3}}, 0, 0},
        {"SS DPL 3 with CR0.PE clear",
         {{VMCS_GUEST_CR0, CR0_ET | CR0_NE}, {VMCS_GUEST_CS_AR, 0xC0FB}, {VMCS_GUEST_SS_AR, 0xC0F3}}, 0, 0},
        {"CS not present", {{VMCS_GUEST_CS_AR, 0xC01B}}, 0, 0},
        {"CS reserved bit 8", {{VMCS_GUEST_CS_AR, 0xC19B}}, 0, 0},
        {"CS limit above 1 MB with G clear", {{VMCS_GUEST_CS_AR, 0x409B}}, 0, 0},
        {"CS with G set and a limit not ending in FFFh", {{VMCS_GUEST_CS_LIMIT, 0xFFFFF000}}, 0, 0},
        {"CS with L and D in IA-32e mode", ia32e({{VMCS_GUEST_CS_AR, 0xE09B}}), 0, 0},
        {"SS not present", {{VMCS_GUEST_SS_AR, 0xC013}}, 0, 0},
        {"DS reserved bit 17", {{VMCS_GUEST_DS_AR, 0x2C093}}, 0, 0},
        {"CS base above 32 bits", {{VMCS_GUEST_CS_BASE, 1ull << 32}}, 0, 0},
        {"DS base above 32 bits", {{VMCS_GUEST_DS_BASE, 1ull << 32}}, 0, 0},
        {"FS base not canonical, though unusable", {{VMCS_GUEST_FS_BASE, nonCanonical}}, 0, 0},
        {"virtual-8086 base not the selector times 16", v86({{VMCS_GUEST_DS_BASE, 0x1010}}), 0, 0},
        {"virtual-8086 limit not FFFFh", v86({{VMCS_GUEST_SS_LIMIT, 0x1FFFF}}), 0, 0},
        {"virtual-8086 mode with CR0.PE clear", v86({{VMCS_GUEST_CR0, CR0_ET | CR0_NE}}), 0, 0},
        {"TR with TI set", {{VMCS_GUEST_TR_SEL, 0x1C}}, 0, 0},
        {"TR base not canonical", {{VMCS_GUEST_TR_BASE, nonCanonical}}, 0, 0},
        {"TR not present", {{VMCS_GUEST_TR_AR, 0x0B}}, 0, 0},
        {"TR limit above 1 MB with G clear", {{VMCS_GUEST_TR_LIMIT, 0x100000}}, 0, 0},
        {"a 16-bit TSS in IA-32e mode", ia32e({{VMCS_GUEST_TR_AR, 0x83}}), 0, 0},
        {"LDTR usable but a TSS", {{VMCS_GUEST_LDTR_AR, 0x8B}, {VMCS_GUEST_LDTR_LIMIT, 0xFF}}, 0, 0},
        {"LDTR with TI set", {{VMCS_GUEST_LDTR_SEL, 0x0C}, {VMCS_GUEST_LDTR_AR, 0x82}, {VMCS_GUEST_LDTR_LIMIT, 0xFF}}, 0, 0},
        {"LDTR not present", {{VMCS_GUEST_LDTR_AR, 0x02}, {VMCS_GUEST_LDTR_LIMIT, 0xFF}}, 0, 0},
        // Descriptor tables, RIP and RFLAGS.
        {"GDTR base not canonical", {{VMCS_GUEST_GDTR_BASE, nonCanonical}}, 0, 0},
        {"IDTR limit above 16 bits", {{VMCS_GUEST_IDTR_LIMIT, 0x10000}}, 0, 0},
        {"RIP above 32 bits outside 64-bit code", {{VMCS_GUEST_RIP, 1ull << 32}}, 0, 0},
        {"RIP not canonical in 64-bit code", ia32e({{VMCS_GUEST_RIP, nonCanonical}}), 0, 0},
        {"RFLAGS bit 1 clear", {{VMCS_GUEST_RFLAGS, 0x200}}, 0, 0},
        {"RFLAGS reserved bit 3", {{VMCS_GUEST_RFLAGS, 0x20A}}, 0, 0},
        {"an external interrupt injected with IF clear", {{VMCS_GUEST_RFLAGS, 0x2}, {VMCS_ENTRY_INT_INFO, info | 0x30}}, 0, 0},
        // Activity and interruptibility state, pending debug exceptions.
        {"activity state 4", {{VMCS_GUEST_ACTIVITY_STATE, 4}}, 0, 0},
        {"HLT at CPL 3", {{VMCS_GUEST_ACTIVITY_STATE, 1}, {VMCS_GUEST_CS_AR, 0xC0FB}, {VMCS_GUEST_SS_AR, 0xC0F3}}, 0, 0},
        {"HLT in an STI shadow", {{VMCS_GUEST_ACTIVITY_STATE, 1}, {VMCS_GUEST_INTERRUPTIBILITY, VMX_BLOCKING_STI}}, 0, 0},
        {"HLT with a page fault injected",
         {{VMCS_GUEST_ACTIVITY_STATE, 1}, {VMCS_ENTRY_INT_INFO, info | hw | ec | 14}}, 0, 0},
        {"shutdown with an external interrupt injected",
         {{VMCS_GUEST_ACTIVITY_STATE, 2}, {VMCS_ENTRY_INT_INFO, info | 0x30}}, 0, 0},
        {"wait-for-SIPI with an NMI injected",
         {{VMCS_GUEST_ACTIVITY_STATE, 3}, {VMCS_ENTRY_INT_INFO, info | VMX_INT_TYPE_NMI << 8 | 2}}, 0, 0},
        {"STI and MOV-SS blocking together", {{VMCS_GUEST_INTERRUPTIBILITY, 3}}, 0, 0},
        {"STI blocking with IF clear", {{VMCS_GUEST_RFLAGS, 0x2}, {VMCS_GUEST_INTERRUPTIBILITY, VMX_BLOCKING_STI}}, 0, 0},
        {"SMI blocking outside SMM", {{VMCS_GUEST_INTERRUPTIBILITY, 4}}, 0, 0},
        {"interruptibility reserved bit 5", {{VMCS_GUEST_INTERRUPTIBILITY, 0x20}}, 0, 0},
        {"an external interrupt injected in a MOV-SS shadow",
         {{VMCS_GUEST_INTERRUPTIBILITY, VMX_BLOCKING_MOV_SS}, {VMCS_ENTRY_INT_INFO, info | 0x30}}, 0, 0},
        {"an NMI injected in a MOV-SS shadow",
         {{VMCS_GUEST_INTERRUPTIBILITY, VMX_BLOCKING_MOV_SS}, {VMCS_ENTRY_INT_INFO, info | VMX_INT_TYPE_NMI << 8 | 2}}, 0, 0},
        {"a virtual NMI injected while NMIs are blocked",
         {{VMCS_PIN_BASED_CONTROLS, pin | VMX_PIN_NMI | VMX_PIN_VIRTUAL_NMI},
          {VMCS_GUEST_INTERRUPTIBILITY, VMX_BLOCKING_NMI},
          {VMCS_ENTRY_INT_INFO, info | VMX_INT_TYPE_NMI << 8 | 2}},
         0, 0},
        {"pending debug exceptions reserved bit 4", {{VMCS_GUEST_PENDING_DBG_EXCEPTIONS, 0x10}}, 0, 0},
        {"single-stepping in an STI shadow without BS",
         {{VMCS_GUEST_RFLAGS, 0x302}, {VMCS_GUEST_INTERRUPTIBILITY, VMX_BLOCKING_STI}}, 0, 0},
        // The VMCS link pointer and the PDPTEs.
        {"VMCS link pointer not page-aligned", {{VMCS_GUEST_VMCS_LINK_PTR, 0x1008}}, 0, 4},
        {"VMCS link pointer to a page without the revision", {{VMCS_GUEST_VMCS_LINK_PTR, G(0x5000)}}, 0, 4},
        {"a PDPTE with reserved bit 1 under EPT",
         {{VMCS_GUEST_CR0, cr0 | CR0_PG}, {VMCS_GUEST_CR4, cr4 | CR4_PAE}, {VMCS_GUEST_PDPTE0, 0x1003}}, 0, 2},
        {"a PDPTE with reserved bit 2 in memory",
         restricted({{VMCS_PROC_BASED_CONTROLS2, 0}, {VMCS_GUEST_CR4, cr4 | CR4_PAE}, {VMCS_GUEST_CR3, G(kPdpt)}}), 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh VMCS per row, so that no field of the last one stays.
        vmcs_ = Region();
        // W reaches the new region only once it is current, and F reads it through vmcs_, so both
        // now name the same VMCS.
        ASSERT_EQ(HwVmptrld(vmcs_), Plat::VMX_SUCCEED);
        WriteValidVmcs();
        for (const auto& f : c.fields)
            W(f.first, f.second);
        // A refused entry does not use up its scripted step. Without the reset the steps of
        // earlier rows would pile up in the script.
        Plat::VmxScriptReset();
        Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));   // should the entry wrongly pass
        const Landed r = Enter(false);
        if (c.error) {
            EXPECT_FALSE(r.exited);
            EXPECT_EQ(r.status, Plat::VMX_FAIL_VALID);
            EXPECT_EQ(F(VMCS_VM_INSTRUCTION_ERROR), c.error);
        } else {
            EXPECT_TRUE(r.exited);
            // Bit 31 set together with the basic reason, as for every failed entry. The
            // qualification then tells the groups apart: 2 for the PDPTEs, 4 for the link pointer,
            // 0 for the rest.
            EXPECT_EQ(F(VMCS_EXIT_REASON), VMX_EXIT_ENTRY_FAILURE | VMX_EXIT_INVALID_GUEST_STATE);
            EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), c.qualification);
        }
        EXPECT_FALSE(Plat::VmcsLaunched(vmcs_));
    }
    // Closes the gap that a wrongly accepted row would leave: had any entry gone through to its
    // scripted HLT, it would be counted here.
    EXPECT_EQ(Plat::VmxEntryCount(0), 0u);
}

// Follows one VMCS through its life: launched, refused a second launch, then resumed from the
// state that the first exit saved.
TEST_F(StandInEntry, AScriptedExitSavesTheGuestAndContinuesAtTheHost)
{
    // The function stands for what the guest did before it exited. It changes the registers, RIP
    // and flags, and the exit then saves them: RIP 0x1000 becomes 0x1002 and RFLAGS 0x202 becomes
    // 0x203.
    Plat::VmxExitStep step = VmxExit(VMX_EXIT_IO, [](Plat::VmxGuestState& g) {
        g.regs.rax = 0xABCD;
        g.rip += 2;
        g.rflags |= 0x1;
    });
    step.qualification = 0x600008;
    // Reported as given and not derived from the RIP, which moved by 2. The two different numbers
    // show that each reaches its own field.
    step.instructionLength = 1;
    Plat::VmxScriptAppend(0, step);
    // RBX is not touched by the step, so its value proves that the entry loads the guest's
    // registers and the exit hands them over unchanged.
    regs_[R_RBX] = 0x5555;
    W(VMCS_ENTRY_INT_INFO, 0);
    Landed r = Enter(false);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(g_ExitRegs[R_RAX], 0xABCDu) << "the guest's registers reach the host RIP";
    EXPECT_EQ(g_ExitRegs[R_RBX], 0x5555u);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_IO);
    EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), 0x600008u);
    EXPECT_EQ(F(VMCS_EXIT_INSTRUCTION_LENGTH), 1u);
    EXPECT_EQ(F(VMCS_GUEST_RIP), 0x1002u);
    EXPECT_EQ(F(VMCS_GUEST_RFLAGS), 0x203u);
    EXPECT_TRUE(Plat::VmcsLaunched(vmcs_));
    // An exit loads RFLAGS with only the reserved bit set, whatever IF was in the guest or in the
    // host before the entry. CS comes from the host selector field.
    EXPECT_FALSE(Plat::CurrentCpu().interruptsEnabled) << "the host resumes with interrupts off";
    EXPECT_EQ(Plat::CurrentCpu().seg[HW_CS].selector, 0x08u);

    // The first exit left the VMCS launched, so a second VMLAUNCH is refused. This attempt enters
    // no guest and leaves no record, which is why two entries are found below.
    Landed again = Enter(false);
    EXPECT_FALSE(again.exited);
    EXPECT_EQ(F(VMCS_VM_INSTRUCTION_ERROR), (uint64_t)VMXERR_VMLAUNCH_NOT_CLEAR);
    // Appended after the refused launch, for the entry that follows it.
    Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
    EXPECT_TRUE(Enter(true).exited);
    std::vector<Plat::VmxEntryRecord> entries = Plat::VmxEntries(0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].resume);
    EXPECT_TRUE(entries[1].resume);
    // A record keeps the fields as they were at its entry. The second one therefore shows the RIP
    // that the first exit saved, not the initial 0x1000.
    EXPECT_EQ(entries[1].Field(VMCS_GUEST_RIP), 0x1002u) << "the VMCS as the second entry found it";
}

// A long run keeps no trace: entries are counted, nothing else is kept,
// and a reset records again.
TEST_F(StandInEntry, WithoutRecordingEntriesAreCountedButNeitherTracedNorKept)
{
    Plat::VmxSetRecording(false);
    // SetUp has already run VMXON and VMPTRLD with recording on, and the end of this test shows
    // that this pair leaves a trace entry. It has to go, or the trace would not be empty below.
    Plat::VmxClearTrace();
    for (uint32_t i = 0; i < 3; i++)
        Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
    W(VMCS_ENTRY_INT_INFO, 0);
    ASSERT_TRUE(Enter(false).exited);
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_HLT) << "the VMCS itself is written as before";
    EXPECT_EQ(Plat::VmxEntryCount(0), 2u);
    EXPECT_TRUE(Plat::VmxEntries(0).empty());
    EXPECT_TRUE(Plat::VmxTrace().empty());

    // The reset also ends VMX operation, so VMXON and VMPTRLD are needed again before the trace is
    // looked at.
    Plat::VmxReset();
    ASSERT_EQ(Plat::VmxOn(vmxon_), Plat::VMX_SUCCEED);
    ASSERT_EQ(HwVmptrld(vmcs_), Plat::VMX_SUCCEED);
    EXPECT_EQ(Plat::VmxTrace().size(), 1u) << "recording is on again after the reset";
}

// With no step in the script there is nothing to end the stay from inside the guest, so each entry
// must be given an outside reason to exit, or Enter would not come back.
TEST_F(StandInEntry, WithAnEmptyScriptTheGuestSpinsUntilTheTimerOrAHostInterrupt)
{
    W(VMCS_PIN_BASED_CONTROLS, 0x16 | VMX_PIN_EXTERNAL_INTERRUPT | VMX_PIN_PREEMPTION_TIMER);
    // Saving the timer's value is allowed only while the timer itself is on. With both set, the
    // expired timer is written back as 0.
    W(VMCS_EXIT_CONTROLS, 0x36DFF | VMX_EXIT_HOST_64 | VMX_EXIT_ACK_INTERRUPT | VMX_EXIT_SAVE_PREEMPTION_TIMER);
    W(VMCS_GUEST_PREEMPTION_TIMER, 1000);
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_PREEMPTION_TIMER);
    EXPECT_EQ(F(VMCS_GUEST_PREEMPTION_TIMER), 0u);

    // Without the timer its value may not be saved either.
    W(VMCS_PIN_BASED_CONTROLS, 0x16 | VMX_PIN_EXTERNAL_INTERRUPT);
    W(VMCS_EXIT_CONTROLS, 0x36DFF | VMX_EXIT_HOST_64 | VMX_EXIT_ACK_INTERRUPT);
    // Posted before the entry, so it is waiting when the guest starts. Because acknowledge-on-exit
    // is set, the exit takes the vector from the interrupt controller and reports it, and nothing
    // is pending afterwards.
    ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x41));
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EXTERNAL_INTERRUPT);
    EXPECT_EQ(F(VMCS_EXIT_INT_INFO), VMX_INT_INFO_VALID | 0x41u) << "acknowledged on exit";
    EXPECT_FALSE(Plat::InterruptPending());
}

TEST_F(StandInEntry, RealModeDeliveryGoesThroughTheIvt)
{
    // With PE clear the guest is in real mode, where the table at the IDTR base holds 4-byte
    // entries, offset in the low word and segment in the high one.
    W(VMCS_GUEST_CR0, CR0_ET | CR0_NE);
    W(VMCS_GUEST_RIP, 0x100);
    W(VMCS_GUEST_RSP, 0x4000);
    Segment(1, 0x0700, 0x9B, 0x7000, 0xFFFF);
    // SS gets the base of the guest's memory, so a stack offset is also an offset for Get: SP
    // 0x4000 ends at 0x3FFA after three 16-bit pushes.
    Segment(2, 0, 0x93, G(0), 0xFFFF);
    Put<uint32_t>(kIdt + 4 * 0x21, 0x12345678);   // 1234:5678
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | VMX_INT_TYPE_SOFTWARE_INTERRUPT << 8 | 0x21);
    // A software interrupt returns behind its instruction, so delivery adds this length to RIP:
    // 0x100 + 2 gives the pushed 0x102.
    W(VMCS_ENTRY_INSTRUCTION_LENGTH, 2);
    Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_GUEST_CS_SEL), 0x1234u);
    // Real mode loads the base as selector times 16, so 0x1234 gives 0x12340.
    EXPECT_EQ(F(VMCS_GUEST_CS_BASE), 0x12340u);
    EXPECT_EQ(F(VMCS_GUEST_RIP), 0x5678u);
    EXPECT_EQ(F(VMCS_GUEST_RSP), 0x3FFAu);
    EXPECT_EQ(F(VMCS_GUEST_RFLAGS), 0x2u) << "IF cleared";
    EXPECT_EQ(Get<uint16_t>(0x3FFA), 0x102u) << "the return address after INT n";
    // The frame from the bottom up: IP at 0x3FFA, CS at 0x3FFC, FLAGS at 0x3FFE. The flags are
    // pushed as they were, with IF still set, and cleared only afterwards.
    EXPECT_EQ(Get<uint16_t>(0x3FFC), 0x0700u);
    EXPECT_EQ(Get<uint16_t>(0x3FFE), 0x202u);
    EXPECT_FALSE(F(VMCS_ENTRY_INT_INFO) & VMX_INT_INFO_VALID) << "the exit takes the event out of the entry field";
    // The record shows the event as the entry found it: 0x421 is type 4, software interrupt, in
    // bits 8 to 10 and vector 0x21.
    EXPECT_EQ(Plat::VmxEntries(0).at(0).injected, VMX_INT_INFO_VALID | 0x421u);
}

TEST_F(StandInEntry, AnInterruptFromUserModeSwitchesToTheKernelStack)
{
    // CS and SS with RPL 3 and DPL 3 put the guest at CPL 3. The handler's selector 0x08 has DPL
    // 0, so the delivery changes privilege and therefore stacks. The gate's own DPL 0 does not
    // matter, as it is checked only for software interrupts and exceptions.
    Segment(1, 0x23, 0xC0FB);
    Segment(2, 0x2B, 0xC0F3);
    Gate(0x30, 0x08, 0x2000, 0x8E);   // 32-bit interrupt gate, DPL 0
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | 0x30);
    Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_GUEST_CS_SEL), 0x08u);
    EXPECT_EQ(F(VMCS_GUEST_RIP), 0x2000u);
    EXPECT_EQ(F(VMCS_GUEST_SS_SEL), 0x10u);
    // The guest's CPL is the DPL in SS's access rights, bits 5 and 6, not something held in CS.
    EXPECT_EQ(F(VMCS_GUEST_SS_AR) >> 5 & 3, 0u) << "CPL 0";
    // Five 4-byte words from ESP0. The old SS and ESP are pushed only because the stack changed;
    // without the change the frame would hold three.
    EXPECT_EQ(F(VMCS_GUEST_RSP), G(kKernelStack) - 20);
    EXPECT_EQ(F(VMCS_GUEST_RFLAGS), 0x2u);
    uint32_t frame[5];
    std::memcpy(frame, Bytes(kKernelStack - 20), sizeof frame);
    EXPECT_EQ(frame[0], 0x1000u) << "EIP";
    EXPECT_EQ(frame[1], 0x23u) << "CS";
    EXPECT_EQ(frame[2], 0x202u) << "EFLAGS";
    EXPECT_EQ(frame[3], static_cast<uint32_t>(G(kUserStack))) << "ESP";
    EXPECT_EQ(frame[4], 0x2Bu) << "SS";
}

TEST_F(StandInEntry, AFaultWithAnErrorCodeIsPushedAfterTheReturnAddress)
{
    Gate(13, 0x08, 0x3000, 0x8F);   // trap gate: IF stays
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | VMX_INT_TYPE_HARDWARE_EXCEPTION << 8 | VMX_INT_INFO_ERROR_CODE | 13);
    W(VMCS_ENTRY_EXCEPTION_ERROR, 0x18);
    Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_GUEST_RIP), 0x3000u);
    EXPECT_EQ(F(VMCS_GUEST_RFLAGS), 0x202u);
    // Four 4-byte words: EFLAGS, CS, EIP and, pushed last and so lowest, the error code. Hence the
    // error code is at -16 and EIP at -12.
    EXPECT_EQ(F(VMCS_GUEST_RSP), G(kUserStack) - 16) << "same privilege: no stack switch";
    EXPECT_EQ(Get<uint32_t>(kUserStack - 16), 0x18u);
    EXPECT_EQ(Get<uint32_t>(kUserStack - 12), 0x1000u);
}

// An event delivered ends the STI or MOV-SS shadow it met: through an
// interrupt gate IF is clear after it, and a shadow saved with it would
// make the next entry fail its checks.
TEST_F(StandInEntry, ADeliveredEventEndsTheShadowItMet)
{
    // Selects an interrupt gate. The event is a hardware exception because an external interrupt
    // may not be injected in either shadow: the entry checks would refuse it before anything was
    // delivered.
    Gate(13, 0x08, 0x3000, 0x8E);
    bool launched = false;
    for (uint32_t shadow : {uint32_t{VMX_BLOCKING_STI}, uint32_t{VMX_BLOCKING_MOV_SS}}) {
        SCOPED_TRACE(shadow);
        // The last delivery left the handler's RIP, a lower RSP and IF clear in the VMCS. All
        // three are put back, and IF above all, since an STI shadow with IF clear is itself
        // refused at entry.
        W(VMCS_GUEST_RIP, 0x1000);
        W(VMCS_GUEST_RSP, G(kUserStack));
        W(VMCS_GUEST_RFLAGS, 0x202);
        W(VMCS_GUEST_INTERRUPTIBILITY, shadow);
        W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | VMX_INT_TYPE_HARDWARE_EXCEPTION << 8 | VMX_INT_INFO_ERROR_CODE | 13);
        W(VMCS_ENTRY_EXCEPTION_ERROR, 0);
        Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
        // The first round launches the VMCS and the second resumes it.
        ASSERT_TRUE(Enter(launched).exited);
        launched = true;
        EXPECT_EQ(F(VMCS_GUEST_RIP), 0x3000u);
        EXPECT_EQ(F(VMCS_GUEST_RFLAGS), 0x2u);
        EXPECT_EQ(F(VMCS_GUEST_INTERRUPTIBILITY), 0u);
    }
}

// A task gate of the IDT exits once its TSS passes the processor's checks;
// a TSS that fails them faults in the event's delivery (EXT set), here an
// exit through the exception bitmap with the event as the vectoring
// information.
TEST_F(StandInEntry, ATaskGateBecomesATaskSwitchExit)
{
    const uint64_t newTss = G(kTss + 0x100);
    // The descriptor without its type byte, which each row adds at bit 40: 0x89 available, 0x8B
    // busy, 0x09 not present. The limit 0x67 is the least a 32-bit TSS may have, so 0x60 is too
    // small.
    const uint64_t tss = 0x67 | (newTss & 0xFFFFFF) << 16 | (newTss >> 24) << 56;
    const uint32_t hwFault = VMX_INT_INFO_VALID | VMX_INT_TYPE_HARDWARE_EXCEPTION << 8 | VMX_INT_INFO_ERROR_CODE;
    const struct Case {
        const char* name;
        uint16_t selector;
        uint64_t descriptor;   // at 0x38
        uint32_t exitIntInfo, exitIntError;
    } cases[] = {
        {"an available TSS", 0x38, tss | 0x89ull << 40, 0, 0},
        {"a busy TSS", 0x38, tss | 0x8Bull << 40, hwFault | 13, 0x39},
        {"a TSS not present", 0x38, tss | 0x09ull << 40, hwFault | 11, 0x39},
        {"a TSS below the least limit", 0x38, (tss & ~0xFFFFull) | 0x60 | 0x89ull << 40, hwFault | 10, 0x39},
        {"a selector beyond the GDT", 0x50, tss | 0x89ull << 40, hwFault | 13, 0x51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts with a VMLAUNCH, so the VMCS must be clear again. The reset is followed
        // by the whole sequence of SetUp: CR4.VMXE, VMXON, then VMCLEAR and VMPTRLD.
        Plat::VmxReset();
        Plat::CurrentCpu().cr[4] = CR4_VMXE;
        ASSERT_EQ(Plat::VmxOn(vmxon_), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmclear(vmcs_), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmptrld(vmcs_), Plat::VMX_SUCCEED);
        WriteValidVmcs();
        // Intercepts #TS, #NP and #GP, the faults that the rows expect. Otherwise they would be
        // delivered through the guest's IDT, where no gate for them exists.
        W(VMCS_EXCEPTION_BITMAP, (1u << 10) | (1u << 11) | (1u << 13));
        Put<uint64_t>(kGdt + 0x38, c.descriptor);
        // Type 0x85 is a present task gate. Only its selector counts, so the offset is 0.
        Gate(0x40, c.selector, 0, 0x85);
        W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | 0x40);
        ASSERT_TRUE(Enter(false).exited);
        if (c.exitIntInfo) {
            EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EXCEPTION);
            EXPECT_EQ(F(VMCS_EXIT_INT_INFO), c.exitIntInfo);
            EXPECT_EQ(F(VMCS_EXIT_INT_ERROR), c.exitIntError);
        } else {
            EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_TASK_SWITCH);
            // The low half is the TSS selector and bits 30 and 31 say how the switch began, 3
            // meaning a task gate in the IDT.
            EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), 0x38u | 3ull << 30) << "through the IDT";
        }
        EXPECT_EQ(F(VMCS_IDT_VECTORING_INFO), VMX_INT_INFO_VALID | 0x40u);
        EXPECT_EQ(F(VMCS_GUEST_RIP), 0x1000u);
    }
}

TEST_F(StandInEntry, AFaultOfTheDeliveryIsAnExitWhenInterceptedElseDeliveredInstead)
{
    // The type byte lacks the present bit, so delivering vector 0x31 raises #NP with the gate's
    // place in the IDT as its error code. That is 0x31 * 8 = 0x188, plus 2 for the IDT and 1 for
    // an external event: 0x18B.
    Gate(0x31, 0x08, 0x2000, 0x0E);   // not present
    Gate(11, 0x08, 0x2400, 0x8E);
    const uint32_t npError = 0x31 * 8 + 2 + 1;   // IDT, external event

    W(VMCS_EXCEPTION_BITMAP, 1u << 11);
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | 0x31);
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EXCEPTION);
    // 0xB0B is vector 11 with type 3, hardware exception, in bits 8 to 10 and bit 11 for a valid
    // error code.
    EXPECT_EQ(F(VMCS_EXIT_INT_INFO), VMX_INT_INFO_VALID | 0xB0Bu);
    EXPECT_EQ(F(VMCS_EXIT_INT_ERROR), npError);
    EXPECT_EQ(F(VMCS_IDT_VECTORING_INFO), VMX_INT_INFO_VALID | 0x31u);
    EXPECT_EQ(F(VMCS_GUEST_RIP), 0x1000u);

    // Clears the exception bitmap, so the same #NP now goes to the guest's own gate 11. It also
    // brings RIP and RSP back to the values the frame is checked against. The VMCS stays launched,
    // hence the VMRESUME.
    WriteValidVmcs();
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | 0x31);
    Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_HLT);
    EXPECT_EQ(F(VMCS_GUEST_RIP), 0x2400u) << "the #NP handler";
    EXPECT_EQ(Get<uint32_t>(kUserStack - 16), npError);

    // INT 31h (software, not an external event): the exit keeps the
    // instruction's length, which its delivery again needs.
    WriteValidVmcs();
    W(VMCS_EXCEPTION_BITMAP, 1u << 11);
    const uint32_t intInfo = VMX_INT_INFO_VALID | VMX_INT_TYPE_SOFTWARE_INTERRUPT << VMX_INT_INFO_TYPE_SHIFT | 0x31;
    W(VMCS_ENTRY_INT_INFO, intInfo);
    W(VMCS_ENTRY_INSTRUCTION_LENGTH, 2);
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EXCEPTION);
    // Without EXT the code is 0x18A, because INT n is the program's own doing.
    EXPECT_EQ(F(VMCS_EXIT_INT_ERROR), npError - 1);
    EXPECT_EQ(F(VMCS_IDT_VECTORING_INFO), intInfo);
    EXPECT_EQ(F(VMCS_EXIT_INSTRUCTION_LENGTH), 2u);
}

TEST_F(StandInEntry, ADoubleFaultThatCannotBeDeliveredIsATripleFault)
{
    // With a limit of 0 no gate can be read. #UD cannot be delivered and becomes #GP, whose
    // delivery faults as well and makes a double fault, and that fails in the same way. The
    // exception bitmap is 0, so none of these steps is intercepted.
    W(VMCS_GUEST_IDTR_LIMIT, 0);
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | VMX_INT_TYPE_HARDWARE_EXCEPTION << 8 | 6);
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_TRIPLE_FAULT);
}

TEST_F(StandInEntry, LongModeDeliveryWalksTheGuestTablesToItsIstStack)
{
    // The page directory below covers 512 pages of 2 MB, which is 1 GB. The guest's GDT, IDT, TSS
    // and stacks are read through it by linear address, so they must lie under that bound.
    ASSERT_LT(G(0) + kGuestPages * 4096, 1ull << 30) << "identity-mapped by the first gigabyte";
    // One entry in each upper table is enough for the first gigabyte. The 3 means present and
    // writable, and 0x83 in the directory adds the large-page bit, so page i maps to i * 2 MB.
    Put<uint64_t>(kPml4, G(kPdpt) | 0x3);
    Put<uint64_t>(kPdpt, G(kPd) | 0x3);
    for (uint64_t i = 0; i < 512; i++)
        Put<uint64_t>(kPd + 8 * i, (i << 21) | 0x83);
    W(VMCS_ENTRY_CONTROLS, 0x11FF | VMX_ENTRY_IA32E_GUEST);
    W(VMCS_GUEST_CR0, CR0_PE | CR0_ET | CR0_NE | CR0_PG);
    W(VMCS_GUEST_CR4, CR4_VMXE | CR4_PAE);
    W(VMCS_GUEST_CR3, G(kPml4));
    Segment(1, 0x30, 0xA09B);
    W(VMCS_GUEST_TR_LIMIT, 0x67);
    // IST1 is at offset 0x24 of the 64-bit TSS. The processor aligns the stack down to 16 bytes
    // before it pushes, so the extra 8 disappears and the frame starts from G(kIstStack).
    Put<uint64_t>(kTss + 0x24, G(kIstStack) + 8);   // IST1, not 16-byte aligned
    // The handler's address needs all 64 bits of the wide gate. It is not mapped by the tables
    // above; the delivery only loads it into RIP, and the scripted HLT ends the stay there.
    Gate(14, 0x30, 0xFFFF800000001234ull, 0x8E, true, 1);
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | VMX_INT_TYPE_HARDWARE_EXCEPTION << 8 | VMX_INT_INFO_ERROR_CODE | 14);
    W(VMCS_ENTRY_EXCEPTION_ERROR, 6);
    Plat::VmxScriptAppend(0, VmxExit(VMX_EXIT_HLT));
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_HLT);
    EXPECT_EQ(F(VMCS_GUEST_RIP), 0xFFFF800000001234u);
    // Long mode pushes SS and RSP even without a change of privilege, so with the error code there
    // are six 8-byte words.
    EXPECT_EQ(F(VMCS_GUEST_RSP), G(kIstStack) - 48) << "aligned down, six words";
    uint64_t frame[6];
    std::memcpy(frame, Bytes(kIstStack - 48), sizeof frame);
    EXPECT_EQ(frame[0], 6u) << "error code";
    EXPECT_EQ(frame[1], 0x1000u) << "RIP";
    EXPECT_EQ(frame[2], 0x30u) << "CS";
    EXPECT_EQ(frame[3], 0x202u) << "RFLAGS";
    EXPECT_EQ(frame[4], G(kUserStack)) << "RSP";
    EXPECT_EQ(frame[5], 0x10u) << "SS";
}

// Without an EFER load the guest's SYSCALL follows the processor's
// EFER.SCE: it enters LSTAR with STAR's selector and the return address in
// RCX, and with SCE clear it is #UD.
TEST_F(StandInEntry, ExecutedSyscallFollowsTheProcessorsEfer)
{
    constexpr uint64_t kCode = 0xC000, kStar = 0x10ull << 32;
    Plat::VmxSetExecution(0, true);
    Put<uint64_t>(kPml4, G(kPdpt) | 0x3);
    Put<uint64_t>(kPdpt, G(kPd) | 0x3);
    for (uint64_t i = 0; i < 512; i++)
        Put<uint64_t>(kPd + 8 * i, (i << 21) | 0x83);
    const uint8_t code[] = {0x0F, 0x05};   // syscall
    // CPUID exits unconditionally, so it marks that the guest arrived at the SYSCALL target.
    const uint8_t entry[] = {0x0F, 0xA2};  // cpuid
    std::memcpy(Bytes(kCode), code, sizeof code);
    std::memcpy(Bytes(kCode + 0x100), entry, sizeof entry);
    // EFER, STAR and LSTAR of the simulated processor, which the guest shares because the entry
    // controls load no EFER. They are put back at the end.
    const uint64_t saved[] = {Plat::ReadMsr(0xC0000080), Plat::ReadMsr(0xC0000081), Plat::ReadMsr(0xC0000082)};
    Plat::WriteMsr(0xC0000081, kStar);
    Plat::WriteMsr(0xC0000082, G(kCode + 0x100));
    for (const bool sce : {true, false}) {
        SCOPED_TRACE(sce ? "SCE" : "no SCE");
        Plat::WriteMsr(0xC0000080, sce ? saved[0] | 1 : saved[0] & ~1ull);
        // Written in each round, since the SYSCALL of the first one changed CS and RIP in the
        // saved state.
        W(VMCS_ENTRY_CONTROLS, 0x11FF | VMX_ENTRY_IA32E_GUEST);
        W(VMCS_GUEST_CR0, CR0_PE | CR0_ET | CR0_NE | CR0_PG);
        W(VMCS_GUEST_CR4, CR4_VMXE | CR4_PAE);
        W(VMCS_GUEST_CR3, G(kPml4));
        Segment(1, 0x30, 0xA09B);
        W(VMCS_GUEST_TR_LIMIT, 0x67);
        W(VMCS_GUEST_RIP, G(kCode));
        W(VMCS_EXCEPTION_BITMAP, 1u << 6);
        // The round with SCE comes first and launches the VMCS, the second one resumes it.
        ASSERT_TRUE(Enter(!sce).exited);
        if (sce) {
            EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_CPUID);
            EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode + 0x100));
            EXPECT_EQ(F(VMCS_GUEST_CS_SEL), 0x10u);
            // SYSCALL stores the address behind its two bytes in RCX.
            EXPECT_EQ(g_ExitRegs[R_RCX], G(kCode) + 2);
        } else {
            EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EXCEPTION);
            EXPECT_EQ(F(VMCS_EXIT_INT_INFO) & 0xFF, 6u);
            EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode));
        }
    }
    Plat::WriteMsr(0xC0000080, saved[0]);
    Plat::WriteMsr(0xC0000081, saved[1]);
    Plat::WriteMsr(0xC0000082, saved[2]);
}

// In the execution mode the guest's code runs on the guest processor and
// the exit is the one the controls ask for: its reason, qualification,
// instruction length and the guest RIP it saves.
TEST_F(StandInEntry, ExecutedGuestCodeExitsAsTheControlsAsk)
{
    constexpr uint64_t kCode = 0xC000;
    // These base controls already include CR3-load and CR3-store exiting, which is why the two MOV
    // CR3 rows add nothing.
    const uint32_t proc = 0x0401E172 | VMX_PROC_SECONDARY;
    const struct Case {
        const char* name;
        std::vector<uint8_t> code;   // after two INC EAX
        uint32_t procExtra;
        uint32_t reason;
        uint64_t qualification;
        uint32_t length;
        uint32_t exitIntInfo;
    } cases[] = {
        {"CPUID", {0x0F, 0xA2}, 0, VMX_EXIT_CPUID, 0, 2, 0},
        {"OUT 0x80, AL", {0xE6, 0x80}, VMX_PROC_UNCONDITIONAL_IO, VMX_EXIT_IO, 0x800040, 2, 0},
        {"IN AX, DX", {0x66, 0xED}, VMX_PROC_UNCONDITIONAL_IO, VMX_EXIT_IO, 0x1F000009, 2, 0},
        {"HLT with HLT exiting", {0xF4}, VMX_PROC_HLT, VMX_EXIT_HLT, 0, 1, 0},
        {"MOV CR3, ECX with CR3-load exiting", {0x0F, 0x22, 0xD9}, 0, VMX_EXIT_CR_ACCESS, 0x103, 3, 0},
        {"MOV EDX, CR3 with CR3-store exiting", {0x0F, 0x20, 0xDA}, 0, VMX_EXIT_CR_ACCESS, 0x213, 3, 0},
        {"RDMSR without MSR bitmaps", {0x0F, 0x32}, 0, VMX_EXIT_RDMSR, 0, 2, 0},
        {"WRMSR without MSR bitmaps", {0x0F, 0x30}, 0, VMX_EXIT_WRMSR, 0, 2, 0},
        {"INVLPG [EBX+8] with INVLPG exiting", {0x0F, 0x01, 0x7B, 0x08}, VMX_PROC_INVLPG, VMX_EXIT_INVLPG, 0x5008, 4, 0},
        {"MOV DR7, EAX with MOV-DR exiting", {0x0F, 0x23, 0xF8}, VMX_PROC_MOV_DR, VMX_EXIT_DR_ACCESS, 7, 3, 0},
        {"VMCALL", {0x0F, 0x01, 0xC1}, 0, VMX_EXIT_VMCALL, 0, 3, 0},
        {"INVD", {0x0F, 0x08}, 0, VMX_EXIT_INVD, 0, 2, 0},
        {"RDTSC with RDTSC exiting", {0x0F, 0x31}, VMX_PROC_RDTSC, 16, 0, 2, 0},
        {"UD2 with #UD in the bitmap", {0x0F, 0x0B}, 0, VMX_EXIT_EXCEPTION, 0, 0, 0x80000306},
        {"INT3 with #BP in the bitmap", {0xCC}, 0, VMX_EXIT_EXCEPTION, 0, 1, 0x80000603},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::VmxReset();
        Plat::CurrentCpu().cr[4] = CR4_VMXE;
        ASSERT_EQ(Plat::VmxOn(vmxon_), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmclear(vmcs_), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmptrld(vmcs_), Plat::VMX_SUCCEED);
        WriteValidVmcs();
        Plat::VmxSetExecution(0, true);
        W(VMCS_PROC_BASED_CONTROLS, proc | c.procExtra);
        W(VMCS_EXCEPTION_BITMAP, (1u << 6) | (1u << 3));
        W(VMCS_GUEST_RIP, G(kCode));
        W(VMCS_GUEST_RFLAGS, 0x2);
        std::vector<uint8_t> code = {0x40, 0x40};
        code.insert(code.end(), c.code.begin(), c.code.end());
        // Ends the code, so that an instruction which should have exited does not run on into
        // bytes left by a longer row.
        code.push_back(0xF4);
        std::memcpy(Bytes(kCode), code.data(), code.size());
        regs_[R_RAX] = 0;
        // INVLPG [EBX+8] reports its linear address, 0x5008, from this value. RDX below is the
        // port of the IN row.
        regs_[R_RBX] = 0x5000;
        regs_[13] = 0x1F00;   // RDX
        ASSERT_TRUE(Enter(false).exited);
        EXPECT_EQ(F(VMCS_EXIT_REASON), c.reason);
        EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), c.qualification);
        // The length is not checked for UD2: a hardware exception does not define it. INT3 is a
        // software exception and reports its length of 1.
        if (c.reason != VMX_EXIT_EXCEPTION || c.length) {
            EXPECT_EQ(F(VMCS_EXIT_INSTRUCTION_LENGTH), c.length);
        }
        EXPECT_EQ(F(VMCS_EXIT_INT_INFO), c.exitIntInfo);
        // Each INC EAX is one byte in 32-bit code, so the saved RIP is 2 further on and EAX is 2.
        // The exiting instruction itself has had no effect.
        EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode) + 2) << "in front of the instruction";
        EXPECT_EQ(g_ExitRegs[R_RAX], 2u) << "the code before it ran";
    }
}

// An EPT change reaches the guest processor's pages with the INVEPT that
// follows it: the next entry reads the data page's new host page and
// still runs the unchanged code page.
TEST_F(StandInEntry, AnEptChangeReachesTheGuestWithTheInveptAfterIt)
{
    constexpr uint64_t kCode = 0xC000, kData = 0x5000;
    Plat::VmxSetExecution(0, true);
    // With a VPID entries keep the guest's translations.
    W(VMCS_PROC_BASED_CONTROLS2, VMX_PROC2_UNRESTRICTED_GUEST | VMX_PROC2_EPT | VMX_PROC2_VPID);
    W(VMCS_VPID, 1);
    W(VMCS_GUEST_RIP, G(kCode));
    W(VMCS_GUEST_RFLAGS, 0x2);
    const uint8_t code[] = {0x8B, 0x03, 0x0F, 0xA2};   // mov eax, [ebx]; cpuid
    std::memcpy(Bytes(kCode), code, sizeof code);
    Put<uint32_t>(kData, 0x11);
    // A page outside the guest's run, given as a physical address, hence the shift before
    // PhysMemPtr. It holds 0x22 where the page first mapped holds 0x11, so EAX tells which of them
    // was read.
    const uint64_t moved = ept_->Page();
    std::memcpy(Plat::PhysMemPtr(moved >> 12), "\x22\0\0\0", 4);
    regs_[R_RBX] = G(kData);
    ASSERT_TRUE(Enter(false).exited);
    ASSERT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_CPUID);
    ASSERT_EQ(g_ExitRegs[R_RAX], 0x11u);
    ept_->Map(G(kData), moved);
    // Needed between the change and the next entry: the entry alone does not drop translations
    // kept under the VPID, and the guest could go on reading the old page.
    ASSERT_EQ(Mon::HwInvept(Mon::VMX_INV_SINGLE_CONTEXT, ept_->Root()), Plat::VMX_SUCCEED);
    // The exit left RIP at the CPUID, so it goes back to the load.
    W(VMCS_GUEST_RIP, G(kCode));
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_CPUID);
    EXPECT_EQ(g_ExitRegs[R_RAX], 0x22u);
}

// Task switches of legacy protected mode always exit, with the new TSS and
// how the switch started in the qualification and RIP at the instruction;
// a gate or TSS that fails the processor's checks before that faults
// instead (here through the exception bitmap), with the selector as the
// error code.
TEST_F(StandInEntry, ExecutedTaskSwitchesExitOnceTheGateAndTheTssPassTheirChecks)
{
    constexpr uint64_t kCode = 0xC000, kPointer = 0x5000;
    constexpr uint64_t kNewTss = kTss + 0x100;
    const uint32_t hwFault = VMX_INT_INFO_VALID | VMX_INT_TYPE_HARDWARE_EXCEPTION << 8 | VMX_INT_INFO_ERROR_CODE;
    // Builds a TSS descriptor with base and limit split into their fields. Type 9 is an available
    // 32-bit TSS, 11 a busy one and 1 an available 16-bit one.
    auto tss = [&](uint64_t base, uint32_t limit, uint32_t type, bool present = true) {
        return (limit & 0xFFFF) | (base & 0xFFFFFF) << 16 | uint64_t{type | (present ? 0x80u : 0u)} << 40 |
               uint64_t{(limit >> 16) & 0xF} << 48 | (base >> 24) << 56;
    };
    auto call = [](uint8_t opcode, uint16_t selector) {
        // A far CALL (0x9A) or JMP (0xEA) with an immediate pointer: four bytes of offset, which a
        // task switch ignores, and the selector. That makes the length of 7 in the rows.
        return std::vector<uint8_t>{opcode, 0, 0, 0, 0, static_cast<uint8_t>(selector), static_cast<uint8_t>(selector >> 8)};
    };
    const struct Case {
        const char* name;
        std::vector<uint8_t> code;   // after two INC EAX
        uint64_t rflags;
        uint16_t backLink;           // of the current TSS
        uint32_t reason;
        uint64_t qualification;
        uint32_t length;
        uint32_t exitIntInfo, exitIntError;
    } cases[] = {
        {"CALL to a TSS", call(0x9A, 0x40), 0x2, 0, VMX_EXIT_TASK_SWITCH, 0x40, 7, 0, 0},
        {"JMP to a TSS", call(0xEA, 0x40), 0x2, 0, VMX_EXIT_TASK_SWITCH, 0x40 | 2ull << 30, 7, 0, 0},
        {"CALL through a task gate names its TSS", call(0x9A, 0x48), 0x2, 0, VMX_EXIT_TASK_SWITCH, 0x40, 7, 0, 0},
        {"JMP to a 16-bit TSS of the least limit", call(0xEA, 0x68), 0x2, 0, VMX_EXIT_TASK_SWITCH, 0x68 | 2ull << 30, 7, 0, 0},
        {"JMP FAR [EBX] through a task gate", {0xFF, 0x2B}, 0x2, 0, VMX_EXIT_TASK_SWITCH, 0x40 | 2ull << 30, 2, 0, 0},
        {"IRET with NT to the back link", {0xCF}, 0x4002, 0x50, VMX_EXIT_TASK_SWITCH, 0x50 | 1ull << 30, 1, 0, 0},
        {"CALL to a busy TSS", call(0x9A, 0x50), 0x2, 0, VMX_EXIT_EXCEPTION, 0, 0, hwFault | 13, 0x50},
        {"CALL to a TSS below the least limit", call(0x9A, 0x58), 0x2, 0, VMX_EXIT_EXCEPTION, 0, 0, hwFault | 10, 0x58},
        {"CALL to a TSS not present", call(0x9A, 0x60), 0x2, 0, VMX_EXIT_EXCEPTION, 0, 0, hwFault | 11, 0x60},
        {"CALL through a gate with RPL above its DPL", call(0x9A, 0x4B), 0x2, 0, VMX_EXIT_EXCEPTION, 0, 0, hwFault | 13, 0x48},
        {"IRET with NT to an available TSS", {0xCF}, 0x4002, 0x40, VMX_EXIT_EXCEPTION, 0, 0, hwFault | 10, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::VmxReset();
        Plat::CurrentCpu().cr[4] = CR4_VMXE;
        ASSERT_EQ(Plat::VmxOn(vmxon_), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmclear(vmcs_), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmptrld(vmcs_), Plat::VMX_SUCCEED);
        WriteValidVmcs();
        Plat::VmxSetExecution(0, true);
        W(VMCS_EXCEPTION_BITMAP, (1u << 10) | (1u << 11) | (1u << 13));
        // Extends the GDT up to the descriptor at 0x68, whose last byte is at 0x6F. With the
        // fixture's limit the selectors from 0x40 on would be out of range.
        W(VMCS_GUEST_GDTR_LIMIT, 0x6F);
        Put<uint64_t>(kGdt + 0x40, tss(G(kNewTss), 0x67, 9));
        // Names the TSS at 0x40, which is why the exits through this gate report 0x40 and not
        // 0x48. Its DPL of 0 makes selector 0x4B, with RPL 3, a #GP.
        Put<uint64_t>(kGdt + 0x48, uint64_t{0x40} << 16 | uint64_t{0x85} << 40);   // task gate, DPL 0
        Put<uint64_t>(kGdt + 0x50, tss(G(kNewTss), 0x67, 11));
        Put<uint64_t>(kGdt + 0x58, tss(G(kNewTss), 0x60, 9));
        Put<uint64_t>(kGdt + 0x60, tss(G(kNewTss), 0x67, 9, false));
        Put<uint64_t>(kGdt + 0x68, tss(G(kNewTss), 0x2B, 1));
        // The first word of the current TSS is the link that IRET follows when NT is set.
        Put<uint16_t>(kTss, c.backLink);
        // The six bytes that JMP FAR [EBX] reads: a 4-byte offset, then the task gate's selector.
        Put<uint32_t>(kPointer, 0);
        Put<uint16_t>(kPointer + 4, 0x48);
        W(VMCS_GUEST_RIP, G(kCode));
        W(VMCS_GUEST_RFLAGS, c.rflags);
        std::vector<uint8_t> code = {0x40, 0x40};
        code.insert(code.end(), c.code.begin(), c.code.end());
        code.push_back(0xF4);
        std::memcpy(Bytes(kCode), code.data(), code.size());
        regs_[R_RAX] = 0;
        regs_[R_RBX] = G(kPointer);
        ASSERT_TRUE(Enter(false).exited);
        EXPECT_EQ(F(VMCS_EXIT_REASON), c.reason);
        EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), c.qualification);
        if (c.reason == VMX_EXIT_TASK_SWITCH) {
            EXPECT_EQ(F(VMCS_EXIT_INSTRUCTION_LENGTH), c.length);
            EXPECT_EQ(F(VMCS_IDT_VECTORING_INFO) & VMX_INT_INFO_VALID, 0u) << "no event was on its way";
        }
        EXPECT_EQ(F(VMCS_EXIT_INT_INFO), c.exitIntInfo);
        if (c.exitIntInfo) {
            EXPECT_EQ(F(VMCS_EXIT_INT_ERROR), c.exitIntError);
        }
        EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode) + 2) << "in front of the instruction";
        EXPECT_EQ(F(VMCS_GUEST_TR_SEL), 0x18u) << "the task did not change";
        EXPECT_EQ(g_ExitRegs[R_RAX], 2u) << "the code before it ran";
    }
}

// The pending debug exceptions an exit saves: the single step a set TF
// has pending is BS inside a MOV-SS shadow (but for a #DB's exit) and
// after a trap-like TPR-below-threshold exit, clear elsewhere; the state
// an exit saved in a MOV-SS shadow with TF set enters again.
TEST_F(StandInEntry, AnExitSavesThePendingSingleStepWhereTheProcessorKeepsIt)
{
    // TF is bit 8 of RFLAGS, BS bit 14 of the pending debug exceptions.
    constexpr uint64_t TF = 0x100, BS = 0x4000;
    const struct Case {
        const char* name;
        uint32_t reason;
        uint32_t exitIntInfo;
        uint32_t interruptibility;
        uint64_t tf;
        uint64_t pending;
    } cases[] = {
        {"CPUID in a MOV-SS shadow with TF", VMX_EXIT_CPUID, 0, VMX_BLOCKING_MOV_SS, TF, BS},
        {"TPR below threshold with TF", VMX_EXIT_TPR_BELOW_THRESHOLD, 0, 0, TF, BS},
        {"CPUID outside a shadow with TF", VMX_EXIT_CPUID, 0, 0, TF, 0},
        {"CPUID in a MOV-SS shadow without TF", VMX_EXIT_CPUID, 0, VMX_BLOCKING_MOV_SS, 0, 0},
        {"a #DB exit in a MOV-SS shadow with TF", VMX_EXIT_EXCEPTION, 0x80000301, VMX_BLOCKING_MOV_SS, TF, 0},
    };
    // WriteValidVmcs does not write this field, and the first expected value depends on a known
    // start.
    W(VMCS_GUEST_PENDING_DBG_EXCEPTIONS, 0);
    bool launched = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the state that the exit finds, not the one the entry starts from. The next round
        // enters with what this exit saved, so the order of the rows matters: the second one
        // enters with the MOV-SS shadow, TF and BS of the first and shows that they pass the entry
        // checks together.
        Plat::VmxExitStep step = VmxExit(c.reason, [c](Plat::VmxGuestState& g) {
            g.interruptibility = c.interruptibility;
            g.rflags = (g.rflags & ~TF) | c.tf;
        });
        step.exitIntInfo = c.exitIntInfo;
        Plat::VmxScriptAppend(0, step);
        ASSERT_TRUE(Enter(launched).exited);
        launched = true;
        EXPECT_EQ(F(VMCS_EXIT_REASON), c.reason) << "the entry passed its checks";
        EXPECT_EQ(F(VMCS_GUEST_PENDING_DBG_EXCEPTIONS), c.pending);
    }
}

// The executed stay runs on the thread's guest stack, not the monitor's: a
// port device that an IN the controls let through reads checks where it
// is called.
TEST_F(StandInEntry, ExecutedGuestCodeRunsOnAStackOfItsOwn)
{
    struct Probe : Plat::PortDevice {
        bool onGuestStack = false;
        Mon::u32 PortRead(Mon::u16, unsigned) override
        {
            // Looks at the frame of the device's own code, which the simulated IN calls from
            // within the guest's stay.
            onGuestStack = Plat::OnGuestStack(__builtin_frame_address(0));
            return 0x5A;
        }
        void PortWrite(Mon::u16, unsigned, Mon::u32) override {}
    } probe;
    constexpr uint64_t kCode = 0xC000;
    constexpr Mon::u16 kPort = 0x3E8;
    ASSERT_TRUE(Plat::PortBusAttach(kPort, 1, &probe));
    Plat::VmxSetExecution(0, true);
    // Neither I/O exiting nor I/O bitmaps are on, so the IN reaches the device instead of exiting.
    // HLT exiting ends the stay.
    W(VMCS_PROC_BASED_CONTROLS, 0x0401E172 | VMX_PROC_SECONDARY | VMX_PROC_HLT);
    W(VMCS_GUEST_RIP, G(kCode));
    W(VMCS_GUEST_RFLAGS, 0x2);
    const uint8_t code[] = {0xEC, 0xF4};   // in al, dx; hlt
    std::memcpy(Bytes(kCode), code, sizeof code);
    regs_[R_RAX] = 0;
    regs_[13] = kPort;   // RDX
    const bool exited = Enter(false).exited;
    // Before the assertion, which would leave the test at once and keep the bus pointing at a
    // local object.
    Plat::PortBusDetach(&probe);
    ASSERT_TRUE(exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), VMX_EXIT_HLT);
    // IN AL changes only the low byte of RAX.
    EXPECT_EQ(g_ExitRegs[R_RAX] & 0xFF, 0x5Au) << "the guest read the port";
    EXPECT_TRUE(probe.onGuestStack);
    const char here = 0;
    EXPECT_FALSE(Plat::OnGuestStack(&here)) << "the caller's stack comes back";
}

// The windows and the timer end a stay on their own: an interrupt window
// opens at once with IF set, the preemption timer expires by the TSC (in a
// PAUSE loop, each PAUSE a stop of the guest processor) or, with a TSC
// that does not move, after its count of instructions, and a host
// interrupt for the VCPU's thread is an external-interrupt exit,
// acknowledged.
TEST_F(StandInEntry, ExecutedGuestCodeEndsAtWindowsTimersAndHostInterrupts)
{
    constexpr uint64_t kCode = 0xC000;
    Plat::VmxSetExecution(0, true);
    const uint8_t loop[] = {0x40, 0xEB, 0xFD};   // inc eax; jmp back
    std::memcpy(Bytes(kCode), loop, sizeof loop);
    W(VMCS_GUEST_RIP, G(kCode));

    W(VMCS_PROC_BASED_CONTROLS, 0x0401E172 | VMX_PROC_SECONDARY | VMX_PROC_INTERRUPT_WINDOW);
    W(VMCS_GUEST_RFLAGS, 0x202);
    ASSERT_TRUE(Enter(false).exited);
    // IF is set and nothing blocks, so the window is open at entry and the exit comes before the
    // first instruction: RIP has not moved.
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_INTERRUPT_WINDOW);
    EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode));

    W(VMCS_PROC_BASED_CONTROLS, 0x0401E172 | VMX_PROC_SECONDARY);
    W(VMCS_PIN_BASED_CONTROLS, 0x16 | VMX_PIN_EXTERNAL_INTERRUPT | VMX_PIN_PREEMPTION_TIMER);
    W(VMCS_EXIT_CONTROLS, 0x36DFF | VMX_EXIT_HOST_64 | VMX_EXIT_ACK_INTERRUPT | VMX_EXIT_SAVE_PREEMPTION_TIMER);
    // The timer counts down by one each time this bit of the TSC changes, so a count of 100 lasts
    // 100 << rate ticks.
    const uint64_t rate = Plat::CurrentVmxProfile().misc & 0x1F;
    W(VMCS_GUEST_PREEMPTION_TIMER, 100);
    regs_[R_RAX] = 0;
    // The clock stands still, so only the count of instructions can end the stay. The loop
    // alternates INC and JMP: with a rate of 5 that is 3200 instructions and about 1600 INCs, and
    // the bounds allow for where the count stops.
    Plat::TscSetVirtual(1u << 30, 0);
    const bool timedOut = Enter(true).exited;
    // The real clock comes back before the assertion, so that a failure does not leave a virtual
    // one to later tests.
    Plat::TscUseReal();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_PREEMPTION_TIMER);
    EXPECT_EQ(F(VMCS_GUEST_PREEMPTION_TIMER), 0u);
    EXPECT_GE(g_ExitRegs[R_RAX], (100u << rate) / 2 - 1) << "half of the instructions are INC";
    EXPECT_LE(g_ExitRegs[R_RAX], (100u << rate) / 2 + 2);

    const uint8_t pauseLoop[] = {0xF3, 0x90, 0x40, 0xEB, 0xFB};   // pause; inc eax; jmp back
    std::memcpy(Bytes(kCode), pauseLoop, sizeof pauseLoop);
    W(VMCS_GUEST_RIP, G(kCode));
    // The last exit saved the expired timer as 0, so it needs a new count. RIP is also set again,
    // as the loop's code is a different one now.
    W(VMCS_GUEST_PREEMPTION_TIMER, 100);
    regs_[R_RAX] = 0;
    // The clock now advances by the timer's whole length at a time, so the deadline is passed
    // after very few PAUSEs. By the count of instructions EAX would get far beyond 8.
    Plat::TscSetVirtual(1u << 30, 100u << rate);
    const bool paused = Enter(true).exited;
    Plat::TscUseReal();
    ASSERT_TRUE(paused);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_PREEMPTION_TIMER);
    EXPECT_EQ(F(VMCS_GUEST_PREEMPTION_TIMER), 0u);
    EXPECT_LT(g_ExitRegs[R_RAX], 8u) << "the timer waited for its count of instructions";

    // Without the timer its value may not be saved either.
    W(VMCS_PIN_BASED_CONTROLS, 0x16 | VMX_PIN_EXTERNAL_INTERRUPT);
    W(VMCS_EXIT_CONTROLS, 0x36DFF | VMX_EXIT_HOST_64 | VMX_EXIT_ACK_INTERRUPT);
    ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x41));
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EXTERNAL_INTERRUPT);
    EXPECT_EQ(F(VMCS_EXIT_INT_INFO), VMX_INT_INFO_VALID | 0x41u);
}

// The guest turns its own paging on (MOV CR3 to a CR3 target, MOV CR0
// with PG) and reads through its tables from then on.
TEST_F(StandInEntry, ExecutedGuestCodeTurnsItsPagingOn)
{
    constexpr uint64_t kCode = 0xC000, kPdir = 0xD000, kPtCode = 0xE000, kPtData = 0x0000, kData = 0xF000;
    constexpr uint64_t kLinear = 0x40000000;
    Plat::VmxSetExecution(0, true);
    const uint64_t code = G(kCode);
    // The page that holds the code maps onto itself, because the fetch after the MOV to CR0
    // already goes through these tables. The 3 is present and writable.
    Put<uint32_t>(kPdir + 4 * (code >> 22), static_cast<uint32_t>(G(kPtCode) | 3));
    Put<uint32_t>(kPtCode + 4 * ((code >> 12) & 1023), static_cast<uint32_t>(code | 3));
    // kLinear has directory index 256 and table index 0, so it uses the first entry of the table
    // at kPtData. It is not an address of the data itself, and reading 0x12345678 there proves
    // that the tables were walked.
    Put<uint32_t>(kPdir + 4 * (kLinear >> 22), static_cast<uint32_t>(G(kPtData) | 3));
    Put<uint32_t>(kPtData, static_cast<uint32_t>(G(kData) | 3));
    Put<uint32_t>(kData, 0x12345678);
    const uint32_t pd = static_cast<uint32_t>(G(kPdir));
    const uint8_t program[] = {
        0xB8, uint8_t(pd), uint8_t(pd >> 8), uint8_t(pd >> 16), uint8_t(pd >> 24),   // mov eax, pd
        0x0F, 0x22, 0xD8,                                                             // mov cr3, eax
        0x0F, 0x20, 0xC0, 0x0D, 0x00, 0x00, 0x00, 0x80, 0x0F, 0x22, 0xC0,              // cr0 |= PG
        0xA1, 0x00, 0x00, 0x00, 0x40,                                                 // mov eax, [kLinear]
        0x0F, 0xA2,                                                                   // cpuid
    };
    std::memcpy(Bytes(kCode), program, sizeof program);
    W(VMCS_GUEST_RIP, code);
    // CR3-load exiting is on in the fixture's controls. A MOV to CR3 runs on without an exit only
    // if the value is one of the targets, and the count says how many of them are valid.
    W(VMCS_CR3_TARGET_COUNT, 1);
    W(VmcsCr3TargetValue(0), G(kPdir));
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_CPUID);
    // The CPUID is the last two bytes of the program.
    EXPECT_EQ(F(VMCS_GUEST_RIP), code + sizeof program - 2);
    EXPECT_EQ(g_ExitRegs[R_RAX], 0x12345678u);
    EXPECT_EQ(F(VMCS_GUEST_CR3), G(kPdir));
    EXPECT_TRUE(F(VMCS_GUEST_CR0) & 0x80000000u);
}

// Under EPT a guest-physical page the tables leave out exits with an EPT
// violation (its qualification and both addresses), and a write to the
// APIC-access page exits with its offset and the access.
TEST_F(StandInEntry, ExecutedGuestCodeExitsOnNestedTablesAndTheApicAccessPage)
{
    constexpr uint64_t kCode = 0xC000, kHole = 0xF000, kApic = 0xE000;
    // Tables of this test's own, since those of the fixture map the whole guest. They are used
    // once their root is written to the EPT pointer.
    TestHost::NestedTables ept(Plat::NestedFormat::EPT);
    for (uint64_t off = 0; off < kGuestPages * 4096ull; off += 4096)
        if (off != kHole)
            ept.Map(G(off));
    Plat::VmxSetExecution(0, true);
    // Paging is off, so these guest-physical addresses go into the instructions as they are, and
    // both address fields of the exit hold the same value.
    const uint32_t hole = static_cast<uint32_t>(G(kHole) + 0x10), apic = static_cast<uint32_t>(G(kApic) + 0x80);
    const uint8_t program[] = {
        0xA1, uint8_t(hole), uint8_t(hole >> 8), uint8_t(hole >> 16), uint8_t(hole >> 24),   // mov eax, [hole]
        0xC7, 0x05, uint8_t(apic), uint8_t(apic >> 8), uint8_t(apic >> 16), uint8_t(apic >> 24), 1, 0, 0, 0,
        0x0F, 0xA2,
    };
    std::memcpy(Bytes(kCode), program, sizeof program);
    W(VMCS_GUEST_RIP, G(kCode));
    W(VMCS_PROC_BASED_CONTROLS2, VMX_PROC2_UNRESTRICTED_GUEST | VMX_PROC2_EPT | VMX_PROC2_APIC_ACCESS);
    W(VMCS_EPT_POINTER, ept.Root());
    W(VMCS_APIC_ACCESS_ADDR, G(kApic));
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EPT_VIOLATION);
    EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), 0x181u) << "a read of the final translation, no rights, linear valid";
    EXPECT_EQ(F(VMCS_GUEST_PHYSICAL_ADDR), G(kHole) + 0x10);
    EXPECT_EQ(F(VMCS_GUEST_LINEAR_ADDR), G(kHole) + 0x10);
    EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode));

    ept.Map(G(kHole));
    // The tables have changed under a guest that already ran on them, so what the processor kept
    // from them is dropped before the next entry.
    Plat::NestedFlushEpt(2, 0);
    W(VMCS_GUEST_RIP, G(kCode));
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_APIC_ACCESS);
    // The low twelve bits are the offset in the page, and bit 12 is access type 1, a data write.
    EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), 0x1080u) << "offset 0x80, a linear write";
    // The load of five bytes has now completed and the store behind it is the one that exits.
    EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode) + 5);

    // The next refusal is the tables' again, not the APIC page's.
    ept.Set(G(kHole), 1, 0);
    Plat::NestedFlushEpt(2, 0);
    W(VMCS_GUEST_RIP, G(kCode));
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EPT_VIOLATION);
    EXPECT_EQ(F(VMCS_EXIT_QUALIFICATION), 0x181u);
    EXPECT_EQ(F(VMCS_GUEST_PHYSICAL_ADDR), G(kHole) + 0x10);
}

// An EPT violation on the IDT while the entry delivers an interrupt exits
// with the interrupt in the IDT-vectoring information; delivered again
// once the page is there, the handler runs once.
TEST_F(StandInEntry, AnExitDuringDeliveryNamesTheEventAndItIsDeliveredAgain)
{
    constexpr uint64_t kHandler = 0xC000, kCounter = 0xF000;
    TestHost::NestedTables ept(Plat::NestedFormat::EPT);
    for (uint64_t off = 0; off < kGuestPages * 4096ull; off += 4096)
        if (off != kIdt)
            ept.Map(G(off));
    Plat::VmxSetExecution(0, true);
    const uint32_t counter = static_cast<uint32_t>(G(kCounter));
    const uint8_t handler[] = {0xFF, 0x05, uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16),
                               uint8_t(counter >> 24), 0x0F, 0xA2};   // inc dword [counter]; cpuid
    std::memcpy(Bytes(kHandler), handler, sizeof handler);
    // The handler's offset is a real guest address here, because its code is executed and not just
    // loaded into RIP.
    Gate(0x30, 0x08, G(kHandler), 0x8E);
    W(VMCS_PROC_BASED_CONTROLS2, VMX_PROC2_UNRESTRICTED_GUEST | VMX_PROC2_EPT);
    W(VMCS_EPT_POINTER, ept.Root());
    W(VMCS_GUEST_RIP, G(0xD000));
    W(VMCS_ENTRY_INT_INFO, VMX_INT_INFO_VALID | 0x30);
    ASSERT_TRUE(Enter(false).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_EPT_VIOLATION);
    EXPECT_EQ(F(VMCS_IDT_VECTORING_INFO), VMX_INT_INFO_VALID | 0x30u);
    // The address of the gate that could not be read: 8 bytes times 0x30 is 0x180 into the page.
    EXPECT_EQ(F(VMCS_GUEST_PHYSICAL_ADDR), G(kIdt) + 8 * 0x30);
    EXPECT_EQ(F(VMCS_GUEST_RIP), G(0xD000)) << "the event was not delivered";
    EXPECT_EQ(Get<uint32_t>(kCounter), 0u);

    ept.Map(G(kIdt));
    Plat::NestedFlushEpt(2, 0);
    // The vectoring information has the layout of the entry field, valid bit, type and vector, so
    // it can be copied over as it stands. The exit has already taken the event out of the entry
    // field, and without this write it would be lost.
    W(VMCS_ENTRY_INT_INFO, F(VMCS_IDT_VECTORING_INFO));
    ASSERT_TRUE(Enter(true).exited);
    EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_CPUID);
    // Six bytes is the length of the INC, so the guest stands at the CPUID behind it.
    EXPECT_EQ(F(VMCS_GUEST_RIP), G(kHandler) + 6);
    EXPECT_EQ(Get<uint32_t>(kCounter), 1u) << "the handler ran once";
}

// RDTSC without RDTSC exiting is carried out in place: the host's TSC plus
// the VMCS offset when the offset control is on, the host's alone when it
// is off, and the guest runs on to the next exit.
TEST_F(StandInEntry, RdtscWithoutExitingReadsTheOffsetTscAndRunsOn)
{
    constexpr uint64_t kCode = 0xC000;
    // The offset reaches the upper half as well. The sum is 0x10123455789, read as EDX 0x101 and
    // EAX 0x23455789, while the host's value alone gives EDX 1.
    constexpr uint64_t kHostTsc = 0x123456789ull, kOffset = 0x10000000000ull - 0x1000;
    Plat::VmxSetExecution(0, true);
    const uint8_t code[] = {0x40, 0x0F, 0x31, 0x40, 0xF4};   // inc eax; rdtsc; inc eax; hlt
    std::memcpy(Bytes(kCode), code, sizeof code);
    const struct Case {
        uint32_t procExtra;
        uint64_t read;
    } cases[] = {{VMX_PROC_TSC_OFFSET, kHostTsc + kOffset}, {0, kHostTsc}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.procExtra);
        W(VMCS_PROC_BASED_CONTROLS, 0x0401E172 | VMX_PROC_SECONDARY | VMX_PROC_HLT | c.procExtra);
        W(VMCS_TSC_OFFSET, kOffset);
        W(VMCS_GUEST_RIP, G(kCode));
        W(VMCS_GUEST_RFLAGS, 0x2);
        regs_[R_RAX] = 0;
        regs_[13] = 0;   // RDX
        // A clock that stands still makes the value read exact, so it can be compared for
        // equality.
        Plat::TscSetVirtual(kHostTsc, 0);
        const bool exited = Enter(&c != cases).exited;   // launched once, then resumed
        Plat::TscUseReal();
        ASSERT_TRUE(exited);
        EXPECT_EQ(F(VMCS_EXIT_REASON), (uint64_t)VMX_EXIT_HLT);
        EXPECT_EQ(F(VMCS_GUEST_RIP), G(kCode) + 4) << "the code after RDTSC ran";
        // EDX is the upper half. One is taken off EAX for the INC that follows the RDTSC; the INC
        // before it leaves no trace, as RDTSC overwrites EAX.
        EXPECT_EQ(g_ExitRegs[13] << 32 | (g_ExitRegs[R_RAX] - 1), c.read);
    }
}

} // namespace
