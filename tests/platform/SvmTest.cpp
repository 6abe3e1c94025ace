// The simulated SVM through its instructions: VMRUN's own checks, the
// intercepts and permission maps that decide whether a scripted exit
// stands, EVENTINJ, the virtual-interrupt exit, nRIP and decode assists by
// profile, machine checks, GIF, and VMLOAD/VMSAVE; in the execution mode,
// guest code on the guest processor exiting as the intercepts ask, with
// EVENTINJ and exceptions delivered through the guest's IDT.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "GuestStack.h"
#include "Hw.h"
#include "NestedWalk.h"
#include "Platform.h"
#include "SvmInternal.h"
#include "support/NestedTables.h"

namespace {

using Mon::u32;
using Mon::u64;
using Mon::u16;
namespace Off = Plat::VmcbOffset;

// Bit 31 marks the event in EVENTINJ and in EXITINTINFO as valid; the vector is in bits 0-7, the
// type in bits 8-10, and an error code in the upper half counts when bit 11 is set.
constexpr u64 kValid = 1ull << 31;

// Vectors the host's handler received, in order. It is global because Record is registered as a
// plain function; a test clears it before it posts an interrupt.
std::vector<int> g_Delivered;
void Record(Mon::u8 vector) { g_Delivered.push_back(vector); }

// Prepares the processor and one VMCB for VMRUN: SVME in EFER, a host save area, and permission
// maps that intercept everything. Tests change fields with Set, queue exits with Script and enter
// through Vmrun, which returns the exit code. The profile, the scripts and the MSRs are shared
// outside the fixture, so TearDown puts them back.
class SimSvm : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        Plat::SvmScriptReset();
        Plat::SetSvmProfile(nullptr);
        vmcb_ = Plat::VmcbAlloc();
        hsave_ = Plat::VmcbAlloc();
        iopm_ = Page(3);
        msrpm_ = Page(2);
        ASSERT_NE(vmcb_.ptr, nullptr);
        // Read before SVME is added, so that TearDown restores the value from before the test.
        savedEfer_ = Plat::ReadMsr(Plat::MSR_EFER);
        Plat::WriteMsr(Plat::MSR_EFER, savedEfer_ | Plat::EFER_SVME);
        Plat::WriteMsr(Plat::MSR_VM_HSAVE_PA, hsave_.pa);
        // Runs last because it stores the addresses of the two permission maps in the VMCB.
        Valid();
    }

    void TearDown() override
    {
        Plat::SvmScriptReset();
        Plat::SetSvmProfile(nullptr);
        Plat::WriteMsr(Plat::MSR_EFER, savedEfer_);
        Plat::WriteMsr(Plat::MSR_VM_HSAVE_PA, 0);
        Plat::VmcbFree(vmcb_);
        Plat::VmcbFree(hsave_);
        for (u64 p : pages_)
            Plat::PhysMemFreePage(p);
    }

    // Contiguous zeroed pages, set to all ones (everything intercepted).
    u64 Page(u32 count)
    {
        // Returns the physical address of the first page. The frame numbers are remembered in
        // pages_, so TearDown frees them and a test can call this without cleaning up.
        const u64 first = Plat::PhysMemAllocContiguous(count);
        for (u32 i = 0; i < count; i++) {
            pages_.push_back(first + i);
            std::memset(Plat::PhysMemPtr(first + i), 0xFF, 4096);
        }
        return first << 12;
    }
    // Splits a physical address into frame number and page offset. Callers also run past the first
    // page from here, as with the three pages of the I/O map, which relies on contiguous frames
    // lying side by side in the mapping.
    Mon::u8* Ptr(u64 pa) { return static_cast<Mon::u8*>(Plat::PhysMemPtr(pa >> 12)) + (pa & 0xFFF); }

    // A VMCB VMRUN accepts, every intercept on.
    void Valid()
    {
        // Clears what an earlier case left in the VMCB. The permission maps are separate pages and
        // are not refilled here, so a test that opens them must set them again itself.
        std::memset(vmcb_.ptr, 0, Plat::VMCB_SIZE);
        // VMRUN refuses a guest EFER without SVME. CR0 and CR4 then select protected mode with PAE
        // paging outside long mode, and the ASID must not be 0, which is the host's.
        Set(Off::EFER, Plat::EFER_SVME);
        Set(Off::CR0, 0x80000011);
        Set(Off::CR4, 0x20);
        Set(Off::GUEST_ASID, 1, 4);
        Set(Off::INTERCEPT_CR, 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_DR, 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_EXCEPTIONS, 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_MISC1, 0xFFFFFFFF, 4);
        // Bit 0 is the VMRUN intercept, which VMRUN itself requires to be on.
        Set(Off::INTERCEPT_MISC2, 0x3FFF, 4);
        Set(Off::IOPM_BASE_PA, iopm_);
        Set(Off::MSRPM_BASE_PA, msrpm_);
        Set(Off::RIP, 0x1000);
    }
    // The default width is 8 bytes. A narrower field needs its own width, or the write would also
    // cover the field after it.
    void Set(u32 offset, u64 value, u32 bytes = 8) { Plat::VmcbWrite(vmcb_.ptr, offset, bytes, value); }
    u64 Get(u32 offset, u32 bytes = 8) { return Plat::VmcbRead(vmcb_.ptr, offset, bytes); }

    // One VMRUN with these registers, between the VMSAVE and VMLOAD pairs
    // a monitor puts around it; returns the exit code.
    u64 Vmrun(Plat::GuestRegs* regs = nullptr)
    {
        Plat::GuestRegs local{};
        Plat::GuestRegs& r = regs ? *regs : local;
        // VMRUN takes the VMCB's physical address in RAX. The guest's RAX is therefore passed in
        // the VMCB's RAX field, and a value the caller puts in regs->rax is overwritten.
        r.rax = vmcb_.pa;
        // Allocated at the first entry and reused by later ones in the same test.
        if (!hostSave_)
            hostSave_ = Page(1);
        // GIF stays clear from here to STGI, so no host interrupt is taken while the processor
        // holds guest state. VMSAVE must put the host's FS, GS, TR, LDTR and system-call MSRs away
        // before VMLOAD replaces them, and after the exit the guest's must be saved before the
        // host's return.
        Plat::SvmClgi();
        Plat::SvmVmsave(hostSave_);
        Plat::SvmVmload(vmcb_.pa);
        Plat::SvmVmrun(&r);
        Plat::SvmVmsave(vmcb_.pa);
        Plat::SvmVmload(hostSave_);
        EXPECT_EQ(r.rax, vmcb_.pa) << "RAX is the host's after the #VMEXIT";
        EXPECT_FALSE(Plat::Gif()) << "the #VMEXIT leaves GIF clear";
        // Host interrupts held since CLGI are delivered here, before the exit code is returned, so
        // a caller can look at g_Delivered directly afterwards.
        Plat::SvmStgi();
        return Get(Off::EXITCODE);
    }

    // Appends to list 0, the index the tests also pass to SvmScriptPending, SvmEntries and
    // SvmPassedSteps.
    void Script(Plat::SvmExitStep s) { Plat::SvmScriptAppend(0, std::move(s)); }

    Plat::VmcbPage vmcb_{}, hsave_{};
    u64 iopm_ = 0, msrpm_ = 0, hostSave_ = 0;
    u64 savedEfer_ = 0;
    std::vector<u64> pages_;
};

TEST_F(SimSvm, VmrunChecksEndInvalidBeforeTheGuestRuns)
{
    // Each lambda breaks one rule in a VMCB that Valid has just rebuilt, so the refusal has a
    // single cause.
    struct Case {
        const char* name;
        std::function<void(SimSvm&)> broken;
    } cases[] = {
        {"EFER.SVME clear", [](SimSvm& t) { t.Set(Off::EFER, 0); }},
        {"CR0.NW without CD", [](SimSvm& t) { t.Set(Off::CR0, 0x80000011 | 1ull << 29); }},
        {"CR0 upper half", [](SimSvm& t) { t.Set(Off::CR0, 0x80000011 | 1ull << 40); }},
        {"CR4 reserved bit", [](SimSvm& t) { t.Set(Off::CR4, 0x20 | 1ull << 25); }},
        {"DR7 upper half", [](SimSvm& t) { t.Set(Off::DR7, 1ull << 32); }},
        {"long mode paging without PAE", [](SimSvm& t) { t.Set(Off::EFER, 0x1100); t.Set(Off::CR4, 0); }},
        {"VMRUN not intercepted", [](SimSvm& t) { t.Set(Off::INTERCEPT_MISC2, 0x3FFE, 4); }},
        {"ASID 0", [](SimSvm& t) { t.Set(Off::GUEST_ASID, 0, 4); }},
        {"EVENTINJ type 1", [](SimSvm& t) { t.Set(Off::EVENT_INJ, kValid | 1u << 8 | 0x20); }},
        {"EVENTINJ type 5", [](SimSvm& t) { t.Set(Off::EVENT_INJ, kValid | 5u << 8 | 0x20); }},
        {"EVENTINJ exception with the NMI's vector", [](SimSvm& t) { t.Set(Off::EVENT_INJ, kValid | 3u << 8 | 2); }},
        {"EVENTINJ exception with reserved vector 15", [](SimSvm& t) { t.Set(Off::EVENT_INJ, kValid | 3u << 8 | 15); }},
        {"EVENTINJ exception with vector 32", [](SimSvm& t) { t.Set(Off::EVENT_INJ, kValid | 3u << 8 | 32); }},
        {"EFER bit 15", [](SimSvm& t) { t.Set(Off::EFER, Plat::EFER_SVME | 1ull << 15); }},
        {"legacy-mode CR3 above 32 bits", [](SimSvm& t) { t.Set(Off::CR3, 1ull << 32); }},
        {"long-mode CR3 beyond the physical-address width",
         [](SimSvm& t) {
             // EFER 0x1500 is SVME, LMA and LME. Long mode has to be on first, otherwise this CR3
             // would already be refused by the 32-bit rule of the case before.
             t.Set(Off::EFER, 0x1500);
             t.Set(Off::CR3, 1ull << 52);
         }},
        {"long mode with CS.L and CS.D",
         [](SimSvm& t) {
             t.Set(Off::EFER, 0x1500);
             // The VMCB packs segment attributes into 12 bits: the access byte, then AVL, L, D and
             // G. In 0x69B the upper digit 6 sets L and D together, a combination long mode does
             // not allow.
             t.Set(Off::CS + Off::SEG_ATTRIB, 0x69B, 2);
         }},
        {"IOPM reaching beyond the physical-address width",
         [](SimSvm& t) { t.Set(Off::IOPM_BASE_PA, (1ull << Plat::CpuidPhysAddrBits()) - 0x2000); }},
        {"MSRPM beyond the physical-address width", [](SimSvm& t) { t.Set(Off::MSRPM_BASE_PA, 1ull << 52); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::SvmScriptReset();
        Valid();
        c.broken(*this);
        // A scripted HLT exit that must stay in the queue: had the guest been entered, the step
        // would have been used up.
        Script(Plat::SvmExit(0x78));
        // A recognizable value, to show that the refused entry leaves the guest's RIP alone.
        Set(Off::RIP, 0x1234);
        EXPECT_EQ(Vmrun(), Plat::SVM_EXIT_INVALID);
        EXPECT_EQ(Get(Off::RIP), 0x1234u);
        EXPECT_EQ(Plat::SvmScriptPending(0), 1u) << "no guest code ran";
        // A refused VMRUN is still recorded as an entry, with its invalid flag set.
        auto entries = Plat::SvmEntries(0);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].invalid);
    }
}

TEST_F(SimSvm, ControlsDecideWhichStepsExit)
{
    // A scripted exit, the controls it meets and whether it stands. Two cases show the map
    // arithmetic. Port 0x70 is bit 0 of byte 14, and a word access also tests bit 1, so the byte
    // value 2 still catches it. MSR 0xC0000100 has two bits at byte 0x800 + 0x40; 0xFE clears the
    // read bit and leaves the write bit set.
    struct Case {
        const char* name;
        std::function<void(SimSvm&)> controls;
        u64 code, info1;
        u32 pauses;
        bool exits;
    } cases[] = {
        {"CR3 write intercepted", [](SimSvm&) {}, 0x13, 0, 1, true},
        {"CR3 write not", [](SimSvm& t) { t.Set(Off::INTERCEPT_CR, 0xFFF7FFFF, 4); }, 0x13, 0, 1, false},
        {"#PF not intercepted", [](SimSvm& t) { t.Set(Off::INTERCEPT_EXCEPTIONS, ~(1u << 14), 4); }, 0x4E, 0, 1, false},
        {"HLT not intercepted", [](SimSvm& t) { t.Set(Off::INTERCEPT_MISC1, ~(1u << 24), 4); }, 0x78, 0, 1, false},
        {"port in the map", [](SimSvm&) {}, 0x7B, 0x70u << 16 | 1u << 4, 1, true},
        {"port passed by the map", [](SimSvm& t) { t.Ptr(t.iopm_)[0x70 / 8] = 0; }, 0x7B, 0x70u << 16 | 1u << 4, 1, false},
        {"a word access whose second byte is intercepted",
         [](SimSvm& t) { t.Ptr(t.iopm_)[0x70 / 8] = 0x2; }, 0x7B, 0x70u << 16 | 2u << 4, 1, true},
        {"MSR read passed", [](SimSvm& t) { t.Ptr(t.msrpm_)[0x800 + 0x100 / 4] = 0xFE; }, 0x7C, 0, 1, false},
        {"MSR write of the same still exits", [](SimSvm& t) { t.Ptr(t.msrpm_)[0x800 + 0x100 / 4] = 0xFE; }, 0x7C, 1, 1,
         true},
        {"PAUSEs below the filter count", [](SimSvm& t) { t.Set(Off::PAUSE_FILTER_COUNT, 10, 2); }, 0x77, 0, 9, false},
        {"PAUSEs reaching the filter count", [](SimSvm& t) { t.Set(Off::PAUSE_FILTER_COUNT, 10, 2); }, 0x77, 0, 10,
         true},
        {"nested page fault without NP", [](SimSvm&) {}, 0x400, 0, 1, false},
        {"nested page fault with NP", [](SimSvm& t) { t.Set(Off::NP_ENABLE, 1); }, 0x400, 0, 1, true},
        {"shutdown intercepted", [](SimSvm&) {}, 0x7F, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::SvmScriptReset();
        // Valid does not refill the maps, so the holes made by the previous case are closed here.
        std::memset(Ptr(iopm_), 0xFF, 3 * 4096);
        std::memset(Ptr(msrpm_), 0xFF, 2 * 4096);
        Valid();
        c.controls(*this);
        // The MSR number comes from the guest's RCX, which is set both by the step and in the
        // registers at entry.
        Plat::SvmExitStep s = Plat::SvmExit(c.code, [](Plat::SvmGuest& g) { g.regs.rcx = 0xC0000100; });
        s.exitInfo1 = c.info1;
        s.pauseCount = c.pauses;
        Script(s);
        // The fallback: when the controls let the first step pass, the stay goes on to this CPUID
        // exit, so the result is 0x72 instead of the first step's code.
        Script(Plat::SvmExit(0x72));
        Plat::GuestRegs regs{};
        regs.rcx = 0xC0000100;
        const u64 code = Vmrun(&regs);
        EXPECT_EQ(code, c.exits ? c.code : 0x72u);
        // Checks that a step which did not exit was noted as passed, rather than lost.
        EXPECT_EQ(Plat::SvmPassedSteps(0), c.exits ? std::vector<u64>{} : std::vector<u64>{c.code});
    }
}

TEST_F(SimSvm, ExitWritesTheExitFieldsAndNextRipAsTheProfileOffers)
{
    // Without decode assists the operand details of a CR write (0x14) and of INVLPG (0x79)
    // disappear along with nRIP. The error code of #PF (0x4E) belongs to the exception and
    // remains, and a fault gets no nRIP under either profile.
    struct Case {
        const Plat::SvmProfile* profile;
        u64 code;
        u64 info1, nextRip;
    } cases[] = {
        {&Plat::kSvmProfileRecent, 0x14, (1ull << 63) | 3, 0x1003},
        {&Plat::kSvmProfileNoAssists, 0x14, 0, 0},
        {&Plat::kSvmProfileRecent, 0x79, 0xFFFF800000001000ull, 0x1003},
        {&Plat::kSvmProfileNoAssists, 0x79, 0, 0},
        {&Plat::kSvmProfileNoAssists, 0x4E, 0x2, 0},
        {&Plat::kSvmProfileRecent, 0x4E, 0x2, 0},
    };
    for (const auto& c : cases) {
        Plat::SvmScriptReset();
        Valid();
        Plat::SetSvmProfile(c.profile);
        Plat::SvmExitStep s = Plat::SvmExit(c.code);
        // The script offers the same full information under both profiles, so a zero in the VMCB
        // is the profile's doing. For the CR write, bit 63 marks the operand as valid and 3 is the
        // register number.
        s.exitInfo1 = (c.code == 0x79) ? 0xFFFF800000001000ull : c.code == 0x4E ? 0x2 : (1ull << 63) | 3;
        s.exitInfo2 = 0x55;
        s.exitIntInfo = kValid | 0x31;
        s.nextRip = 0x1003;
        Script(s);
        EXPECT_EQ(Vmrun(), c.code);
        EXPECT_EQ(Get(Off::EXITINFO1), c.info1) << std::hex << c.code << " " << c.profile->name;
        EXPECT_EQ(Get(Off::EXITINFO2), 0x55u);
        EXPECT_EQ(Get(Off::EXITINTINFO), kValid | 0x31);
        EXPECT_EQ(Get(Off::NEXT_RIP), c.nextRip) << std::hex << c.code << " " << c.profile->name;
    }
}

TEST_F(SimSvm, VmrunInjectsEventinjOnceAndTheGuestSeesItsRegisters)
{
    // A #GP (type 3, vector 13) with error code 0x10. The low half is 0x80000000 | 0x300 | 0x800 |
    // 0xD = 0x80000B0D.
    Set(Off::EVENT_INJ, kValid | 3u << 8 | 1u << 11 | 13 | 0x10ull << 32);
    Set(Off::RAX, 0xAAAA);
    Script(Plat::SvmExit(0x78, [](Plat::SvmGuest& g) {
        EXPECT_EQ(g.regs.rax, 0xAAAAu) << "RAX from the VMCB";
        EXPECT_EQ(g.regs.rbx, 0xBBBBu);
        g.regs.rax = 0x1111;
        g.regs.rbx = 0x2222;
    }));
    Plat::GuestRegs regs{};
    regs.rbx = 0xBBBB;
    EXPECT_EQ(Vmrun(&regs), 0x78u);
    // RBX travels in the register block, but the guest's RAX comes back in the VMCB because RAX in
    // the block holds the VMCB's address again.
    EXPECT_EQ(regs.rbx, 0x2222u);
    EXPECT_EQ(Get(Off::RAX), 0x1111u);
    EXPECT_EQ(Get(Off::EVENT_INJ) & kValid, 0u) << "consumed";
    auto entries = Plat::SvmEntries(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].injected, kValid | 3u << 8 | 1u << 11 | 13 | 0x10ull << 32);
    // The entry's snapshot was taken before the valid bit was cleared, so it still shows the event
    // that the VMCB has lost.
    EXPECT_EQ(entries[0].Field(Off::EVENT_INJ) & kValid, kValid) << "the VMCB as VMRUN found it";
}

TEST_F(SimSvm, PendingVirtualInterruptEndsAnEmptyScriptWithVintr)
{
    // In vintr, bit 8 is the request, bits 0-7 the virtual TPR, bits 16-19 the priority, and bit
    // 20 ignores the TPR. Priority 5 beats TPR 4, but 4 does not. The guest must also have
    // RFLAGS.IF set and no interrupt shadow.
    struct Case {
        u64 vintr, rflags, shadow;
        bool exits;
    } cases[] = {
        {1u << 8 | 1u << 20, 0x202, 0, true},
        {1u << 8 | 5u << 16 | 4, 0x202, 0, true},
        {1u << 8 | 4u << 16 | 4, 0x202, 0, false},
        {1u << 8 | 1u << 20, 0x002, 0, false},
        {1u << 8 | 1u << 20, 0x202, 1, false},
        {1u << 20, 0x202, 0, false},
    };
    Plat::SetInterruptHandler(Record);
    for (const auto& c : cases) {
        Valid();
        Set(Off::VINTR, c.vintr);
        Set(Off::RFLAGS, c.rflags);
        Set(Off::INTERRUPT_SHADOW, c.shadow);
        g_Delivered.clear();
        if (!c.exits) {
            // With an empty script and no virtual interrupt to take, the stay needs another end;
            // the posted host interrupt supplies it as an INTR exit.
            ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x40));
        }
        EXPECT_EQ(Vmrun(), c.exits ? Plat::SVM_EXIT_VINTR : Plat::SVM_EXIT_INTR) << std::hex << c.vintr;
        if (!c.exits) {
            EXPECT_EQ(g_Delivered, std::vector<int>{0x40}) << "the host takes its interrupt after STGI";
        }
    }
    Plat::SetInterruptHandler(nullptr);
}

TEST_F(SimSvm, ClearGifHoldsHostInterrupts)
{
    Plat::SetInterruptHandler(Record);
    g_Delivered.clear();
    Plat::SvmClgi();
    // Posted while interrupts are disabled, so that HwIrqEnable would be the moment of delivery if
    // GIF did not hold it back. Neither enabling nor the PAUSE may deliver it; STGI must.
    Mon::HwIrqDisable();
    ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x41));
    Mon::HwIrqEnable();
    Mon::HwPause();
    EXPECT_TRUE(g_Delivered.empty());
    Plat::SvmStgi();
    EXPECT_EQ(g_Delivered, std::vector<int>{0x41});
    Plat::SetInterruptHandler(nullptr);
}

TEST_F(SimSvm, MachineCheckStepSetsTheBankStatus)
{
    Plat::SvmExitStep s = Plat::SvmExit(Plat::SVM_EXIT_MC);
    s.mcStatus = 0xB600000000010015ull;
    Script(s);
    EXPECT_EQ(Vmrun(), Plat::SVM_EXIT_MC);
    EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MC0_STATUS), 0xB600000000010015ull);
    EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MCG_STATUS) & Plat::MCG_STATUS_MCIP, Plat::MCG_STATUS_MCIP);
    EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MCG_CAP) & 0xFF, 6u);
    // These MSRs belong to the processor and not to the fixture, so the test clears them itself.
    Plat::WriteMsr(Plat::MSR_MC0_STATUS, 0);
    Plat::WriteMsr(Plat::MSR_MCG_STATUS, 0);
}

// FS, GS, TR and LDTR with their hidden state (attributes too) and the
// system-call MSRs; the base the host gave the thread's GS stays the one
// the VCPU's index comes from.
TEST_F(SimSvm, VmsaveAndVmloadMoveTheSavedState)
{
    // The order is that of the VMCB's fields from STAR on, eight bytes apart, so one index serves
    // both. Index 1 is LSTAR and receives 0x1001; index 6 is MSR 0x175 and receives 0x1006.
    const u32 msrs[] = {0xC0000081, 0xC0000082, 0xC0000083, 0xC0000084, 0xC0000102, 0x174, 0x175, 0x176};
    std::vector<u64> before;
    for (u32 m : msrs)
        before.push_back(Plat::ReadMsr(m));
    // Holds the host's own state while guest values are loaded. It must be loaded back before the
    // test ends, because later tests run with the same segments and MSRs.
    const u64 host = Page(1);
    Plat::SvmVmsave(host);
    EXPECT_EQ(Plat::VmcbRead(Ptr(host), Off::LSTAR, 8), Plat::ReadMsr(0xC0000082));
    for (u32 i = 0; i < 8; i++)
        Plat::VmcbWrite(vmcb_.ptr, Off::STAR + 8 * i, 8, 0x1000 + i);
    struct Segment {
        u32 offset;
        u16 selector, attrib;
        u32 limit;
        u64 base;
    };
    const Segment segments[] = {{Off::FS, 0x2B, 0xCF3, 0xFFFFF, 0x7000},
                                {Off::GS, 0x33, 0xA93, 0xFFFF, 0x7FFF12345000},
                                {Off::TR, 0x40, 0x08B, 0x67, 0xFFFF800000001000},
                                {Off::LDTR, 0x48, 0x082, 0x17, 0x2800}};
    for (const Segment& s : segments) {
        Set(s.offset + Off::SEG_SELECTOR, s.selector, 2);
        Set(s.offset + Off::SEG_ATTRIB, s.attrib, 2);
        Set(s.offset + Off::SEG_LIMIT, s.limit, 4);
        Set(s.offset + Off::SEG_BASE, s.base);
    }
    const u32 vcpu = Plat::CurrentVcpuIndex();
    Plat::SvmVmload(vmcb_.pa);
    EXPECT_EQ(Plat::ReadMsr(0xC0000082), 0x1001u);
    EXPECT_EQ(Plat::ReadMsr(0x175), 0x1006u);
    EXPECT_EQ(Plat::ReadMsr(Plat::MSR_FS_BASE), 0x7000u);
    EXPECT_EQ(Plat::CurrentCpu().seg[Mon::HW_GS].base, 0x7FFF12345000u);
    EXPECT_EQ(Plat::CurrentCpu().ldtr.base, 0x2800u);
    EXPECT_EQ(Plat::CurrentVcpuIndex(), vcpu) << "not a write of IA32_GS_BASE";
    // Saving to a fresh page shows that the values come from the processor and not from the VMCB
    // they were written to, including attributes and limits that no MSR exposes.
    const u64 copy = Page(1);
    Plat::SvmVmsave(copy);
    for (const Segment& s : segments) {
        SCOPED_TRACE(s.offset);
        EXPECT_EQ(Plat::VmcbRead(Ptr(copy), s.offset + Off::SEG_SELECTOR, 2), s.selector);
        EXPECT_EQ(Plat::VmcbRead(Ptr(copy), s.offset + Off::SEG_ATTRIB, 2), s.attrib);
        EXPECT_EQ(Plat::VmcbRead(Ptr(copy), s.offset + Off::SEG_LIMIT, 4), s.limit);
        EXPECT_EQ(Plat::VmcbRead(Ptr(copy), s.offset + Off::SEG_BASE, 8), s.base);
    }
    Plat::SvmVmload(host);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(Plat::ReadMsr(msrs[i]), before[i]) << std::hex << msrs[i];
    // After the host's state is loaded again, a new save must match the first one; 16 bytes cover
    // one segment's selector, attributes, limit and base.
    Plat::SvmVmsave(copy);
    for (u32 offset : {Off::FS, Off::GS, Off::TR, Off::LDTR})
        EXPECT_EQ(std::memcmp(Ptr(host) + offset, Ptr(copy) + offset, 16), 0) << "the host's again at " << offset;
}

// --- the execution mode ---------------------------------------------------------------

// A flat 32-bit guest at CPL 0 without paging, in a run of pages addressed
// physically, with the VMCB of Valid() (every intercept on).
class SimSvmExec : public SimSvm {
public:
    static constexpr u32 kGuestPages = 16;
    // Offsets within the guest's run of pages. G turns one into the physical address the guest
    // uses, and Bytes into a pointer for the test.
    static constexpr u64 kGdt = 0x1000, kIdt = 0x2000, kTss = 0x3000, kStack = 0x6000, kHandler = 0x8000,
                         kCode = 0xC000;

    void SetUp() override
    {
        SimSvm::SetUp();
        // The guest's code uses 32-bit addresses, so the run must lie low enough for G's results
        // to fit into ESP, descriptor bases and absolute operands.
        guest_ = Plat::PhysMemAllocContiguous(kGuestPages, true);
        ASSERT_NE(guest_, Plat::PHYS_NO_PAGE);
        std::memset(Plat::PhysMemPtr(guest_), 0, kGuestPages * 4096);
        // Selectors 0x08 and 0x10 are flat code and data, and 0x18 is a busy 32-bit TSS whose base
        // is split as a descriptor requires: 24 bits from bit 16 and the top 8 from bit 56.
        const u64 gdt[] = {0, 0x00CF9B000000FFFF, 0x00CF93000000FFFF,
                           0x00008B0000000067ull | (G(kTss) & 0xFFFFFF) << 16 | (G(kTss) >> 24 & 0xFF) << 56};
        std::memcpy(Bytes(kGdt), gdt, sizeof gdt);
        Guest();
    }

    void TearDown() override
    {
        // These pages are not in pages_, so the base class would not free them.
        for (u32 i = 0; i < kGuestPages; i++)
            Plat::PhysMemFreePage(guest_ + i);
        SimSvm::TearDown();
    }

    u64 G(u64 offset) const { return (guest_ << 12) + offset; }
    Mon::u8* Bytes(u64 offset) { return static_cast<Mon::u8*>(Plat::PhysMemPtr(guest_)) + offset; }
    // Copies the value out, so the offset need not be aligned for T.
    template <typename T> T At(u64 offset)
    {
        T value;
        std::memcpy(&value, Bytes(offset), sizeof value);
        return value;
    }

    // Writes the four parts of one segment register in the VMCB. The defaults describe a flat
    // segment, and attrib has the packed 12-bit form.
    void Seg(u32 offset, u16 selector, u16 attrib, u64 base = 0, u32 limit = 0xFFFFFFFF)
    {
        Set(offset + Off::SEG_SELECTOR, selector, 2);
        Set(offset + Off::SEG_ATTRIB, attrib, 2);
        Set(offset + Off::SEG_LIMIT, limit, 4);
        Set(offset + Off::SEG_BASE, base);
    }

    // Valid(), then the guest's state and the execution mode.
    void Guest()
    {
        // Must come first, since it zeroes the VMCB. The later writes then replace its paging
        // mode: CR0 0x11 is protected mode without paging.
        Valid();
        Plat::SvmSetExecution(0, true);
        Set(Off::CR0, 0x11);
        Set(Off::CR4, 0);
        Seg(Off::CS, 0x08, 0xC9B);
        for (u32 off : {Off::ES, Off::SS, Off::DS})
            Seg(off, 0x10, 0xC93);
        Seg(Off::FS, 0, 0, 0, 0);
        Seg(Off::GS, 0, 0, 0, 0);
        Seg(Off::TR, 0x18, 0x8B, G(kTss), 0x67);
        Seg(Off::LDTR, 0, 0, 0, 0);
        Set(Off::GDTR + Off::SEG_BASE, G(kGdt));
        // 0x1F covers four 8-byte descriptors, and the IDT limit 0x7FF covers 256 gates of 8
        // bytes. A test that adds a GDT entry must raise this limit.
        Set(Off::GDTR + Off::SEG_LIMIT, 0x1F, 4);
        Set(Off::IDTR + Off::SEG_BASE, G(kIdt));
        Set(Off::IDTR + Off::SEG_LIMIT, 0x7FF, 4);
        Set(Off::RSP, G(kStack));
        Set(Off::RFLAGS, 0x2);
        Set(Off::RIP, G(kCode));
    }

    void Code(u64 offset, std::vector<Mon::u8> bytes) { std::memcpy(Bytes(offset), bytes.data(), bytes.size()); }

    void Gate(u32 vector, u16 selector, u64 offset, Mon::u8 typeAttr)
    {
        // Splits the handler's offset: its low half goes to bits 0-15 and its high half to bits
        // 48-63, around the selector and the type byte. 0x8E is a present 32-bit interrupt gate of
        // DPL 0.
        const u64 gate = (offset & 0xFFFF) | u64{selector} << 16 | u64{typeAttr} << 40 | (offset >> 16 & 0xFFFF) << 48;
        std::memcpy(Bytes(kIdt + 8 * vector), &gate, 8);
    }

    u64 guest_ = 0;
    u64 pauses_ = 0;   // the model's count of a stay's PAUSEs
};

// Each instruction after two INC EAX exits as its intercept asks: the exit
// code, EXITINFO1 with the decode assists, nRIP, and the guest RIP in front
// of the instruction after the code before it ran.
TEST_F(SimSvmExec, GuestCodeExitsAsTheInterceptsAsk)
{
    // Expected when a MOV to or from a control or debug register exits; the low bits then hold the
    // general register's number. CLTS also exits as a CR0 write but names no register, so its
    // EXITINFO1 is 0.
    const u64 assist = 1ull << 63;
    // For port exits info1 holds the port from bit 16, the address size, the operand size and the
    // direction. OUT 0x80, AL gives 0x800000 | 0x10 | 0x100 = 0x800110. REP OUTSB with FS adds
    // segment number 4 from bit 10, and 0xC for string and repeat.
    struct Case {
        const char* name;
        std::vector<Mon::u8> code;
        std::function<void(SimSvmExec&)> controls;
        u64 exitCode, info1;
        u32 length;   // nRIP - RIP; 0 where no nRIP is saved
    } cases[] = {
        {"CPUID", {0x0F, 0xA2}, {}, 0x72, 0, 2},
        {"OUT 0x80, AL", {0xE6, 0x80}, {}, 0x7B, 0x80u << 16 | 1u << 4 | 2u << 7, 2},
        {"IN AX, DX", {0x66, 0xED}, {}, 0x7B, 0x1F00u << 16 | 2u << 4 | 2u << 7 | 1, 2},
        {"REP OUTSB with FS", {0x64, 0xF3, 0x6E}, {}, 0x7B, 0x1F00u << 16 | 4u << 10 | 1u << 4 | 2u << 7 | 0xC, 3},
        {"HLT", {0xF4}, {}, 0x78, 0, 1},
        {"MOV CR3, ECX", {0x0F, 0x22, 0xD9}, {}, 0x13, assist | 1, 3},
        {"MOV EDX, CR3", {0x0F, 0x20, 0xDA}, {}, 0x03, assist | 2, 3},
        {"MOV CR0, EAX by the selective write alone", {0x0F, 0x22, 0xC0},
         [](SimSvmExec& t) { t.Set(Off::INTERCEPT_CR, 0, 4); }, 0x65, assist | 0, 3},
        {"CLTS", {0x0F, 0x06}, {}, 0x10, 0, 2},
        {"RDMSR", {0x0F, 0x32}, {}, 0x7C, 0, 2},
        {"WRMSR", {0x0F, 0x30}, {}, 0x7C, 1, 2},
        {"INVLPG [EBX+8]", {0x0F, 0x01, 0x7B, 0x08}, {}, 0x79, 0x5008, 4},
        {"MOV DR7, EAX", {0x0F, 0x23, 0xF8}, {}, 0x37, assist | 0, 3},
        {"MOV ESI, DR6", {0x0F, 0x21, 0xF6}, {}, 0x26, assist | 6, 3},
        {"VMMCALL", {0x0F, 0x01, 0xD9}, {}, 0x81, 0, 3},
        {"INVD", {0x0F, 0x08}, {}, 0x76, 0, 2},
        {"RDTSC", {0x0F, 0x31}, {}, 0x6E, 0, 2},
        {"RDTSCP", {0x0F, 0x01, 0xF9}, {}, 0x87, 0, 3},
        {"PAUSE with a filter count of 0", {0xF3, 0x90}, {}, 0x77, 0, 2},
        {"INT 0x21", {0xCD, 0x21}, {}, 0x75, 0x21, 2},
        {"UD2", {0x0F, 0x0B}, {}, 0x46, 0, 0},
        {"VMCALL does not exist here", {0x0F, 0x01, 0xC1}, {}, 0x46, 0, 0},
        {"INT3", {0xCC}, {}, 0x43, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guest();
        // INC EAX twice: RAX must read 2 and RIP must have moved by two bytes, which proves that
        // real code ran before the exit.
        std::vector<Mon::u8> code = {0x40, 0x40};
        code.insert(code.end(), c.code.begin(), c.code.end());
        Code(kCode, code);
        Set(Off::RAX, 0);
        if (c.controls)
            c.controls(*this);
        Plat::GuestRegs regs{};
        // Operands for the cases: INVLPG [EBX+8] must report 0x5008, and the instructions with DX
        // address port 0x1F00.
        regs.rbx = 0x5000;
        regs.rcx = 0xC0000100;
        regs.rdx = 0x1F00;
        ASSERT_EQ(Vmrun(&regs), c.exitCode);
        EXPECT_EQ(Get(Off::EXITINFO1), c.info1);
        // CPUID, two bytes long after the two INCs, gives G(kCode) + 4. Exits on exceptions have
        // length 0 and expect no nRIP.
        EXPECT_EQ(Get(Off::NEXT_RIP), c.length ? G(kCode) + 2 + c.length : 0);
        if (c.exitCode == 0x7B) {
            EXPECT_EQ(Get(Off::EXITINFO2), G(kCode) + 2 + c.length) << "the next instruction";
        }
        EXPECT_EQ(Get(Off::RIP), G(kCode) + 2) << "in front of the instruction";
        EXPECT_EQ(Get(Off::RAX), 2u) << "the code before it ran";
        EXPECT_EQ(Get(Off::EXITINTINFO), 0u);
    }
}

// LDTR, like FS, GS and TR, stays in the processor at the exit, where the
// monitor's VMSAVE finds it: the VMCB has the guest's LLDT afterwards, and
// the next entry (VMLOAD) loads a data segment through that LDT.
TEST_F(SimSvmExec, TheGuestsLdtrReachesTheVmcbThroughVmsave)
{
    // Takes limits below 64 KB. The access argument may reach into the flags: 0x4093 is access
    // byte 0x93 plus the 32-bit flag, with the limit's upper four bits left at 0.
    auto descriptor = [](u64 base, u32 limit, u64 access) {
        return (limit & 0xFFFF) | (base & 0xFFFFFF) << 16 | access << 40 | (base >> 24 & 0xFF) << 56;
    };
    const u64 ldt = descriptor(G(0x4000), 0xF, 0x82), data = descriptor(G(0x5000), 0xFFF, 0x4093);
    // GDT slot 4, selector 0x20, becomes the LDT, so the GDT limit is raised to 0x27 below. The
    // LDT's limit 0xF leaves room for two entries, and entry 1 at 0x4008 is the data segment.
    std::memcpy(Bytes(kGdt + 0x20), &ldt, 8);
    std::memcpy(Bytes(0x4008), &data, 8);
    const Mon::u32 value = 0x1DA7A000;
    std::memcpy(Bytes(0x5000), &value, 4);
    Set(Off::GDTR + Off::SEG_LIMIT, 0x27, 4);
    Code(kCode, {
                    0x66, 0xB8, 0x20, 0x00,               // mov ax, 0x20
                    0x0F, 0x00, 0xD0,                     // lldt ax
                    0x0F, 0xA2,                           // cpuid
                    0x66, 0xB8, 0x0C, 0x00,               // mov ax, 0x0C (LDT entry 1)
                    0x8E, 0xE0,                           // mov fs, ax
                    0x64, 0xA1, 0x00, 0x00, 0x00, 0x00,   // mov eax, fs:[0]
                    0x0F, 0xA2,                           // cpuid
                });
    ASSERT_EQ(Vmrun(), 0x72u);
    EXPECT_EQ(Get(Off::LDTR + Off::SEG_SELECTOR, 2), 0x20u);
    EXPECT_EQ(Get(Off::LDTR + Off::SEG_BASE), G(0x4000));
    EXPECT_EQ(Get(Off::LDTR + Off::SEG_LIMIT, 4), 0xFu);
    EXPECT_EQ(Get(Off::LDTR + Off::SEG_ATTRIB, 2), 0x82u);
    // Steps over the two-byte CPUID as a monitor would after handling it; otherwise the next entry
    // would exit at the same place.
    Set(Off::RIP, Get(Off::RIP) + 2);
    // Selector 0x0C means entry 1 of the LDT, so the load of FS works only if LDTR survived the
    // exit and the host's own VMLOAD in between. EAX then reads value through FS.
    ASSERT_EQ(Vmrun(), 0x72u);
    EXPECT_EQ(Get(Off::RAX), value);
    EXPECT_EQ(Get(Off::FS + Off::SEG_SELECTOR, 2), 0x0Cu);
    EXPECT_EQ(Get(Off::FS + Off::SEG_BASE), G(0x5000));
}

// Without their intercepts the instructions run in the guest: CPUID answers
// as the processor, IN reads the port bus, MOV from CR3 reads the VMCB's,
// WRMSR of EFER lands in the VMCB's as written (without SVME, so the next
// VMRUN fails), RDTSC counts with the TSC offset.
TEST_F(SimSvmExec, WhatTheInterceptsLetThroughRunsInTheGuest)
{
    Code(kCode, {
                    0xB8, 0x01, 0x00, 0x00, 0x00,         // mov eax, 1
                    0x0F, 0xA2,                           // cpuid
                    0x89, 0xC6,                           // mov esi, eax
                    0x31, 0xC0,                           // xor eax, eax
                    0xE4, 0x70,                           // in al, 0x70
                    0x89, 0xC7,                           // mov edi, eax
                    0x0F, 0x20, 0xDD,                     // mov ebp, cr3
                    0x31, 0xD2,                           // xor edx, edx
                    0xB9, 0x80, 0x00, 0x00, 0xC0,         // mov ecx, 0xC0000080
                    0xB8, 0x00, 0x08, 0x00, 0x00,         // mov eax, 0x800 (NXE)
                    0x0F, 0x30,                           // wrmsr
                    0x0F, 0x31,                           // rdtsc
                    0xF4,                                 // hlt
                });
    // Switches off the intercepts for CPUID (bit 18), port access (27), MSR access (28) and RDTSC
    // (14). HLT stays intercepted and ends the stay.
    Set(Off::INTERCEPT_MISC1, ~(1u << 18 | 1u << 27 | 1u << 28 | 1u << 14), 4);
    Set(Off::INTERCEPT_CR, ~(1u << 3), 4);
    Ptr(iopm_)[0x70 / 8] = 0;
    // Two bits per MSR: this byte covers 0xC0000080 to 0xC0000083, so both reads and writes of
    // EFER pass.
    Ptr(msrpm_)[0x800 + 0x80 / 4] = 0;
    Set(Off::CR3, 0x1234000);
    // 1 << 40 appears as 0x100 in the upper half of the counter, which RDTSC returns in EDX. The
    // guest cleared EDX before, so the value comes from RDTSC.
    Set(Off::TSC_OFFSET, 1ull << 40);
    Plat::GuestRegs regs{};
    ASSERT_EQ(Vmrun(&regs), 0x78u);
    Mon::u32 cpuid[4];
    Plat::CpuidQuery(1, 0, cpuid);
    EXPECT_EQ(regs.rsi, cpuid[0]);
    EXPECT_EQ(regs.rdi, 0xFFu) << "an unclaimed port";
    EXPECT_EQ(regs.rbp, 0x1234000u);
    EXPECT_EQ(Get(Off::EFER), 0x800u) << "SVME cleared by the guest";
    EXPECT_GE(regs.rdx, 0x100u) << "the TSC offset";
    EXPECT_EQ(Get(Off::NEXT_RIP), Get(Off::RIP) + 1);
    // Same VMCB, but the EFER the guest wrote lacks SVME, so the entry is refused.
    EXPECT_EQ(Vmrun(&regs), Plat::SVM_EXIT_INVALID);
}

// The stay runs on the guest processor's stack, not on VMRUN's caller's:
// the monitor calls VMRUN on its small stack, right above the register
// frame of another VCPU.
TEST_F(SimSvmExec, TheGuestRunsOnAStackOfItsOwn)
{
    // The bus calls the device while the guest's IN executes, so the frame address inside PortRead
    // shows which stack the guest's code runs on.
    struct Probe : Plat::PortDevice {
        bool onGuestStack = false;
        Mon::u32 PortRead(Mon::u16, unsigned) override
        {
            onGuestStack = Plat::OnGuestStack(__builtin_frame_address(0));
            return 0x5A;
        }
        void PortWrite(Mon::u16, unsigned, Mon::u32) override {}
    } probe;
    constexpr Mon::u16 kPort = 0x3E8;
    ASSERT_TRUE(Plat::PortBusAttach(kPort, 1, &probe));
    Code(kCode, {0xEC, 0xF4});   // in al, dx; hlt
    // Opens one port: 0x3E8 is bit 0 of byte 0x7D. The port intercept itself remains on, so the
    // map decides.
    Ptr(iopm_)[kPort / 8] &= static_cast<Mon::u8>(~(1u << (kPort % 8)));
    Plat::GuestRegs regs{};
    regs.rdx = kPort;
    const Mon::u64 exit = Vmrun(&regs);
    // Detached before the ASSERT, because a failed assertion leaves the function and the bus would
    // keep a pointer to a dead local.
    Plat::PortBusDetach(&probe);
    ASSERT_EQ(exit, 0x78u);
    EXPECT_EQ(Get(Off::RAX) & 0xFF, 0x5Au) << "the guest read the port";
    EXPECT_TRUE(probe.onGuestStack);
    const char here = 0;
    EXPECT_FALSE(Plat::OnGuestStack(&here)) << "the caller's stack comes back";
}

// EVENTINJ reaches the guest's handler through its IDT; an exception the
// intercepts leave to the guest does too; a fault on the way that is
// intercepted, a task gate and a failed double fault end the stay, with
// the event being delivered in EXITINTINFO.
TEST_F(SimSvmExec, EventsReachTheHandlerOrExitWithTheInterruptedEvent)
{
    const u64 valid = 1ull << 31;
    // An injected event or a faulting program, and where the stay must end. With a not-present
    // gate for vector 13 the #NP error code is 13 * 8 + 2 + 1 = 0x6B: the gate's index, the bit
    // for the IDT, and the bit for an event from outside the program.
    struct Case {
        const char* name;
        u64 eventInj;
        std::function<void(SimSvmExec&)> setup;
        u64 exitCode, info1, exitIntInfo;
        bool atHandler;
    } cases[] = {
        {"external interrupt", valid | 0x30, [](SimSvmExec&) {}, 0x78, 0, 0, true},
        {"#UD of the guest's code, not intercepted", 0,
         [](SimSvmExec& t) {
             // With no exception intercepted the #UD goes to the guest's own gate 6 instead of
             // causing an exit.
             t.Set(Off::INTERCEPT_EXCEPTIONS, 0, 4);
             t.Code(kCode, {0x0F, 0x0B});
         },
         0x78, 0, 0, true},
        {"#NP on the way, intercepted", valid | 3u << 8 | 1u << 11 | 13 | 0x10ull << 32,
         [](SimSvmExec& t) { t.Gate(13, 0x08, t.G(kHandler), 0x0E); }, 0x4B, 13 * 8 + 2 + 1,
         valid | 3u << 8 | 1u << 11 | 13 | 0x10ull << 32, false},
        {"task gate to an available TSS", valid | 0x31,
         [](SimSvmExec& t) {
             // A second TSS, available (0x89) rather than busy, in GDT slot 4. Gate 0x31 is a task
             // gate to selector 0x20, and that selector is what EXITINFO1 must report.
             const u64 tss = 0x0000890000000067ull | (t.G(kTss + 0x100) & 0xFFFFFF) << 16 | (t.G(kTss + 0x100) >> 24) << 56;
             std::memcpy(t.Bytes(kGdt + 0x20), &tss, 8);
             t.Set(Off::GDTR + Off::SEG_LIMIT, 0x27, 4);
             t.Gate(0x31, 0x20, 0, 0x85);
         },
         0x7D, 0x20, valid | 0x31, false},
        {"no IDT at all", valid | 3u << 8 | 6,
         [](SimSvmExec& t) {
             // Exceptions must not be intercepted here. Then the missing gate turns the event into
             // a double fault, whose gate is missing too, and the stay ends as a shutdown.
             t.Set(Off::INTERCEPT_EXCEPTIONS, 0, 4);
             t.Set(Off::IDTR + Off::SEG_LIMIT, 0, 4);
         },
         0x7F, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guest();
        // HLT stands both at the interrupted code and at the handler, so the exit code is the same
        // at either place and the RIP checks tell them apart.
        Code(kCode, {0xF4});
        Code(kHandler, {0xF4});
        // Written before setup runs, so that a case can replace one of these gates.
        for (u32 v : {6u, 13u, 0x30u})
            Gate(v, 0x08, G(kHandler), 0x8E);
        Set(Off::RFLAGS, 0x202);
        Set(Off::EVENT_INJ, c.eventInj);
        c.setup(*this);
        ASSERT_EQ(Vmrun(), c.exitCode);
        EXPECT_EQ(Get(Off::EXITINFO1), c.info1);
        EXPECT_EQ(Get(Off::EXITINTINFO), c.exitIntInfo);
        if (c.atHandler) {
            EXPECT_EQ(Get(Off::RIP), G(kHandler));
            // At the same privilege level a 32-bit gate pushes EFLAGS, CS and EIP, 12 bytes. The
            // events that reach the handler here have no error code, which would add four more.
            EXPECT_EQ(Get(Off::RSP), G(kStack) - 12);
            EXPECT_EQ(At<Mon::u32>(kStack - 12), G(kCode)) << "the return address";
            EXPECT_EQ(At<Mon::u32>(kStack - 8), 0x08u);
            EXPECT_EQ(Get(Off::RFLAGS) & 0x200, 0u) << "an interrupt gate";
        } else if (c.exitCode != 0x7F) {
            EXPECT_EQ(Get(Off::RIP), G(kCode)) << "the event is not delivered";
            EXPECT_EQ(Get(Off::RSP), G(kStack));
        }
    }
}

// A loop ends its stay at a virtual interrupt it can take (a VINTR exit,
// or the guest takes V_INTR_VECTOR when VINTR is not intercepted), at the
// PAUSE that reaches the filter count, and at a host interrupt.
TEST_F(SimSvmExec, VirtualAndHostInterruptsAndThePauseFilterEndALoop)
{
    // The jump ends at offset 5 and goes back by 5, so the loop restarts at INC EAX and EAX counts
    // the rounds.
    Code(kCode, {0x40, 0xF3, 0x90, 0xEB, 0xFB});   // inc eax; pause; jmp back
    Code(kHandler, {0xF4});
    Gate(0x40, 0x08, G(kHandler), 0x8E);
    // PAUSE is let through (bit 23), so it cannot end the loop before the virtual interrupt does.
    Set(Off::INTERCEPT_MISC1, ~(1u << 23), 4);
    Set(Off::RFLAGS, 0x202);
    // A pending virtual interrupt that ignores the TPR, with vector 0x40 in the upper half.
    Set(Off::VINTR, 1u << 8 | 1u << 20 | 0x40ull << 32);
    EXPECT_EQ(Vmrun(), Plat::SVM_EXIT_VINTR);
    EXPECT_EQ(Get(Off::RIP), G(kCode));

    // Clearing bit 4 too removes the VINTR intercept. The request is still pending, because the
    // VINTR exit did not consume it, so the guest now takes it through gate 0x40.
    Set(Off::INTERCEPT_MISC1, ~(1u << 23 | 1u << 4), 4);
    EXPECT_EQ(Vmrun(), 0x78u);
    EXPECT_EQ(Get(Off::RIP), G(kHandler)) << "vector 0x40";
    EXPECT_EQ(Get(Off::VINTR) & (1u << 8), 0u) << "V_IRQ taken";

    Guest();
    Code(kCode, {0x40, 0xF3, 0x90, 0xEB, 0xFB});
    Set(Off::PAUSE_FILTER_COUNT, 3, 2);
    Set(Off::RAX, 0);
    EXPECT_EQ(Vmrun(), Plat::SVM_EXIT_PAUSE);
    // INC EAX runs before each PAUSE, so EAX 3 places the exit at the third one, as the filter
    // count asks.
    EXPECT_EQ(Get(Off::RAX), 3u) << "the third PAUSE";

    Guest();
    Set(Off::INTERCEPT_MISC1, ~(1u << 23), 4);
    Plat::SetInterruptHandler(Record);
    g_Delivered.clear();
    ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x41));
    EXPECT_EQ(Vmrun(), Plat::SVM_EXIT_INTR);
    EXPECT_EQ(g_Delivered, std::vector<int>{0x41}) << "the host takes its interrupt after STGI";
    Plat::SetInterruptHandler(nullptr);
}

// A seeded sequence of intercept words, filter counts, maps and broken
// VMCBs through VMRUN over a random program: every stay ends at the first
// instruction whose intercept is on (the model below), the monitor's part
// moves RIP to nRIP, and the program runs on to its HLT.
TEST_F(SimSvmExec, SeededInterceptStateThroughVmrun)
{
    // Code bytes, the exit code if the intercept is on, and a predicate that reads the current
    // VMCB. The predicate for PAUSE also counts in pauses_, so the model must call it once per
    // PAUSE and in program order.
    struct Insn {
        std::vector<Mon::u8> bytes;
        u64 exitCode;
        std::function<bool(SimSvmExec&)> intercepted;
    };
    // These build predicates for one bit of an intercept word. The word is read when the predicate
    // is called, not when the pool is built, so one pool serves all rounds.
    const auto misc1 = [](u32 bit) { return [bit](SimSvmExec& t) { return (t.Get(Off::INTERCEPT_MISC1, 4) >> bit) & 1; }; };
    const auto misc2 = [](u32 bit) { return [bit](SimSvmExec& t) { return (t.Get(Off::INTERCEPT_MISC2, 4) >> bit) & 1; }; };
    const auto cr = [](u32 bit) { return [bit](SimSvmExec& t) { return (t.Get(Off::INTERCEPT_CR, 4) >> bit) & 1; }; };
    const std::vector<Insn> pool = {
        {{0x40}, 0, [](SimSvmExec&) { return false; }},
        {{0x0F, 0xA2}, 0x72, misc1(18)},
        {{0x0F, 0x31}, 0x6E, misc1(14)},
        {{0x0F, 0x08}, 0x76, misc1(22)},
        {{0x0F, 0x09}, 0x89, misc2(9)},
        {{0x0F, 0x01, 0x3B}, 0x79, misc1(25)},   // invlpg [ebx]
        {{0x0F, 0x20, 0xD8}, 0x03, cr(3)},        // mov eax, cr3
        {{0x0F, 0x20, 0xE0}, 0x04, cr(4)},        // mov eax, cr4
        {{0x0F, 0x22, 0xDB}, 0x13, cr(19)},       // mov cr3, ebx
        {{0xE6, 0x80}, 0x7B, [](SimSvmExec& t) { return ((t.Get(Off::INTERCEPT_MISC1, 4) >> 27) & 1) && (t.Ptr(t.iopm_)[0x10] & 1); }},
        {{0xF3, 0x90}, 0x77, [](SimSvmExec& t) { return ((t.Get(Off::INTERCEPT_MISC1, 4) >> 23) & 1) && ++t.pauses_ >= t.Get(Off::PAUSE_FILTER_COUNT, 2); }},
        {{0x0F, 0x01, 0xD9}, 0x81, [](SimSvmExec&) { return true; }},   // VMMCALL, else #UD (intercepted)
    };
    // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
    std::mt19937_64 rng(0x5EED28);
    for (u32 round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        Guest();
        std::vector<size_t> program;
        std::vector<Mon::u8> bytes;
        std::vector<u64> offsets;
        for (u32 i = 0; i < 12; i++) {
            program.push_back(rng() % pool.size());
            offsets.push_back(bytes.size());
            bytes.insert(bytes.end(), pool[program.back()].bytes.begin(), pool[program.back()].bytes.end());
        }
        // The HLT's offset makes the list one longer than the program, so offsets[expect + 1]
        // exists even for the last instruction.
        offsets.push_back(bytes.size());
        bytes.push_back(0xF4);
        Code(kCode, bytes);
        // Bit 24, the HLT intercept, is forced on because HLT is how a round ends. In the next
        // word bit 0 is forced on, since VMRUN refuses to enter without it.
        Set(Off::INTERCEPT_MISC1, (rng() & 0xFFFFFFFF) | 1u << 24, 4);
        Set(Off::INTERCEPT_MISC2, (rng() & 0x3FFE) | 1, 4);
        Set(Off::INTERCEPT_CR, rng() & 0xFFFFFFFF, 4);
        Set(Off::INTERCEPT_EXCEPTIONS, 1u << 6, 4);
        Set(Off::PAUSE_FILTER_COUNT, rng() % 4, 2);
        // Byte 0x10 of the map holds port 0x80, the one the OUT in the pool uses.
        Ptr(iopm_)[0x10] = rng() & 1 ? 0xFF : 0;
        pauses_ = 0;
        Plat::GuestRegs regs{};
        regs.rbx = 0x1000;
        size_t at = 0;
        // The bound leaves ample room for 12 instructions plus the entries that are broken on
        // purpose.
        for (u32 stay = 0; stay < 40; stay++) {
            const bool broken = rng() % 10 == 0;
            if (broken)
                Set(Off::GUEST_ASID, 0, 4);
            const u64 ripBefore = Get(Off::RIP);
            const u64 code = Vmrun(&regs);
            if (broken) {
                EXPECT_EQ(code, Plat::SVM_EXIT_INVALID);
                EXPECT_EQ(Get(Off::RIP), ripBefore) << "the guest did not run";
                Set(Off::GUEST_ASID, 1, 4);
                // The model's position and PAUSE count stay as they are, because the guest has not
                // moved.
                continue;
            }
            // The model: skip instructions until one whose intercept is on. Reaching the end means
            // that the stay must have run to the HLT.
            size_t expect = at;
            while (expect < program.size() && !pool[program[expect]].intercepted(*this))
                expect++;
            if (expect == program.size()) {
                ASSERT_EQ(code, 0x78u);
                break;
            }
            // VMMCALL leaves the guest in both cases: through its own intercept, bit 1 of the
            // second word, or through the intercepted #UD it raises without it.
            const u64 expectedCode = pool[program[expect]].exitCode == 0x81 && !((Get(Off::INTERCEPT_MISC2, 4) >> 1) & 1)
                                         ? 0x46
                                         : pool[program[expect]].exitCode;
            ASSERT_EQ(code, expectedCode) << "instruction " << expect;
            ASSERT_EQ(Get(Off::RIP), G(kCode) + offsets[expect]);
            Set(Off::RIP, G(kCode) + offsets[expect + 1]);   // skipped, as the monitor would
            at = expect + 1;
            // VMRUN loads the filter count afresh, so the model counts from 0 again for the next
            // stay.
            pauses_ = 0;
        }
    }
}

// --- nested paging in the execution mode ------------------------------------------------

// The guest's pages through nested page tables of our own (identity but
// for what a case leaves out or moves).
class SimSvmNested : public SimSvmExec {
public:
    // kHole has no nested mapping after SetUp, so a test decides when it appears. kPd is the page
    // for the guest's own page directory.
    static constexpr u64 kHole = 0xE000, kPd = 0xB000;

    void SetUp() override
    {
        SimSvmExec::SetUp();
        npt_ = std::make_unique<TestHost::NestedTables>(Plat::NestedFormat::NPT);
        for (u64 off = 0; off < kGuestPages * 4096ull; off += 4096)
            if (off != kHole)
                npt_->Map(G(off));
        // Translations may still be cached from earlier tests with other tables, so the cache is
        // emptied before the first entry.
        Plat::NestedCacheReset();
        Nested();
    }
    void TearDown() override
    {
        // The tables go first and the cache after them, so no translation through them remains
        // when the base class frees the guest's pages.
        npt_.reset();
        Plat::NestedCacheReset();
        SimSvmExec::TearDown();
    }
    // Guest() with nested paging on.
    void Nested()
    {
        // Guest zeroes the whole VMCB, so nested paging has to be switched on after it.
        Guest();
        Set(Off::NP_ENABLE, 1);
        Set(Off::N_CR3, npt_->Root());
    }
    // mov eax, [at]; cpuid
    void ReadThenCpuid(u64 at)
    {
        // Opcode 0xA1 takes a 32-bit absolute address, low byte first. The read is five bytes
        // long, so a successful run exits at G(kCode) + 5.
        const u32 a = static_cast<u32>(at);
        Code(kCode, {0xA1, Mon::u8(a), Mon::u8(a >> 8), Mon::u8(a >> 16), Mon::u8(a >> 24), 0x0F, 0xA2});
    }

    std::unique_ptr<TestHost::NestedTables> npt_;
};

// Bits of EXITINFO1 for a nested page fault. A missing data page reports 0x100000004, and a
// missing page of the guest's tables 0x200000004.
constexpr u64 kNpfUser = 0x4, kNpfFinal = 1ull << 32, kNpfTable = 1ull << 33;

// A guest-physical page the nested tables leave out ends the stay with a
// nested #PF in front of the instruction: EXITINFO1 the walk's error code
// (a user access; the final translation, or a page of the guest's own
// tables), EXITINFO2 the guest-physical address. Once mapped, the
// instruction runs.
TEST_F(SimSvmNested, AMissingGuestPhysicalPageIsANestedPageFault)
{
    struct Case {
        const char* name;
        bool guestPaging;   // the code reached through a 4 MB page of the guest's directory at kPd
        u64 missing;        // guest-physical offset left out
        u64 info1, info2;   // offsets for EXITINFO2
    } cases[] = {
        {"the read's page", false, kHole, kNpfFinal | kNpfUser, kHole + 0x10},
        {"the guest's page directory", true, kPd, kNpfTable | kNpfUser, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nested();
        Plat::NestedCacheReset();
        ReadThenCpuid(G(kHole) + 0x10);
        std::memcpy(Bytes(kHole + 0x10), "\x78\x56\x34\x12", 4);
        // An info2 of 0 in the table stands for an address known only at run time: the directory
        // entry that maps the code, four bytes for each 4 MB of linear address.
        u64 info2 = G(c.info2 ? c.info2 : kPd + 4 * (G(kCode) >> 22));
        if (c.guestPaging) {
            // Puts the read's page in place, so the directory is the one page missing in this
            // case.
            npt_->Map(G(kHole));
            // The run may cross a 4 MB boundary, so entries are written for its first and its last
            // byte; usually both name the same entry.
            for (u64 at : {G(0), G(kGuestPages * 4096ull - 1)}) {
                const u32 pde = static_cast<u32>(at & ~0x3FFFFFull) | 0x87;   // present, writable, user, 4 MB
                std::memcpy(Bytes(kPd + 4 * (at >> 22)), &pde, 4);
            }
            Set(Off::CR0, 0x80000011);
            Set(Off::CR4, 0x10);
            Set(Off::CR3, G(kPd));
        }
        // Done after the directory was filled through the test's own mapping, which the nested
        // tables do not affect.
        npt_->Set(G(c.missing), 1, 0);
        ASSERT_EQ(Vmrun(), Plat::SVM_EXIT_NPF);
        EXPECT_EQ(Get(Off::EXITINFO1), c.info1) << std::hex << Get(Off::EXITINFO1);
        EXPECT_EQ(Get(Off::EXITINFO2), info2) << std::hex << Get(Off::EXITINFO2);
        EXPECT_EQ(Get(Off::RIP), G(kCode)) << "in front of the instruction";
        EXPECT_EQ(Get(Off::EXITINTINFO), 0u);

        npt_->Map(G(c.missing));
        Plat::GuestRegs regs{};
        // RIP still points at the read, so it is retried without a flush: a page that was missing
        // must not be remembered as missing.
        ASSERT_EQ(Vmrun(&regs), 0x72u);
        EXPECT_EQ(Get(Off::RAX), 0x12345678u);
        EXPECT_EQ(Get(Off::RIP), G(kCode) + 5);
        // Leaves the hole unmapped again, as the next case expects to find it.
        npt_->Set(G(kHole), 1, 0);
    }
}

// A page moved in the nested tables stays where it was for the guest until
// a flush: TLB_CONTROL 1 or 3, another ASID, or INVLPGA of the page, also
// after more INVLPGAs than the simulated processor keeps one by one.
TEST_F(SimSvmNested, AMovedPageIsSeenAfterTheFlushesOnly)
{
    // A second page with different contents, so the value read tells which translation was used.
    const u64 moved = npt_->Page();
    std::memcpy(Ptr(moved + 0x10), "\x22\x22\x22\x22", 4);
    std::memcpy(Bytes(kHole + 0x10), "\x11\x11\x11\x11", 4);
    // The flush made between two reads of the same address, and the value the second read must
    // return: 0x11111111 from the old page or 0x22222222 from the new one.
    struct Case {
        const char* name;
        u32 tlbControl, asid;
        bool invlpga;
        u32 others;         // INVLPGAs of other pages
        u32 seen;
    } cases[] = {
        {"no flush", 0, 1, false, 0, 0x11111111},
        {"TLB_CONTROL 1: every ASID", 1, 1, false, 0, 0x22222222},
        {"TLB_CONTROL 3: the guest's ASID", 3, 1, false, 0, 0x22222222},
        {"another ASID", 0, 2, false, 0, 0x22222222},
        {"INVLPGA", 0, 1, true, 0, 0x22222222},
        {"INVLPGA of a few other pages", 0, 1, false, 3, 0x11111111},
        {"INVLPGA of the page after more other pages than are kept", 0, 1, true, 4000, 0x22222222},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nested();
        ReadThenCpuid(G(kHole) + 0x10);
        npt_->Map(G(kHole));
        // Starts each case without translations from the one before; the run that follows then
        // caches the hole at its original page.
        Set(Off::TLB_CONTROL, 1, 1);
        ASSERT_EQ(Vmrun(), 0x72u);
        ASSERT_EQ(Get(Off::RAX), 0x11111111u) << "the page where it was";

        // Changes the nested table without telling the processor, so the cached translation is now
        // stale.
        npt_->Map(G(kHole), moved);
        Set(Off::RIP, G(kCode));
        Set(Off::TLB_CONTROL, c.tlbControl, 1);
        Set(Off::GUEST_ASID, c.asid, 4);
        // Addresses far from the guest's pages. A few of them must leave the stale entry alone,
        // while 4000 exceed the number of pages kept one by one.
        for (u32 i = 0; i < c.others; i++)
            Mon::HwInvlpga(0x7000000000 + u64{i} * 0x1000, 1);
        if (c.invlpga)
            Mon::HwInvlpga(G(kHole) + 0x10, 1);
        if (c.others > Plat::kSvmInvalidatedPagesLimit) {
            // Past the limit the list stops growing and the all flag stands for everything, so the
            // page named after the overflow is still seen as invalidated.
            EXPECT_LE(Plat::SvmInvalidatedPages().pages.size(), Plat::kSvmInvalidatedPagesLimit);
            EXPECT_TRUE(Plat::SvmInvalidatedPages().all);
        }
        ASSERT_EQ(Vmrun(), 0x72u);
        EXPECT_EQ(Get(Off::RAX), c.seen) << std::hex << Get(Off::RAX);
    }
}

// A nested #PF on the IDT while EVENTINJ is delivered ends the stay with
// the event in EXITINTINFO; injected again once the page is there, the
// handler runs.
TEST_F(SimSvmNested, ANestedPageFaultDuringDeliveryNamesTheEvent)
{
    npt_->Set(G(kIdt), 1, 0);
    Code(kCode, {0xF4});
    Code(kHandler, {0xF4});
    Gate(0x30, 0x08, G(kHandler), 0x8E);
    Set(Off::EVENT_INJ, kValid | 0x30);
    ASSERT_EQ(Vmrun(), Plat::SVM_EXIT_NPF);
    // Gate 0x30 lies 0x30 * 8 = 0x180 bytes into the IDT. The fault counts as a final translation,
    // since paging is off in the guest and no table of its own is walked.
    EXPECT_EQ(Get(Off::EXITINFO2), G(kIdt) + 8 * 0x30);
    EXPECT_EQ(Get(Off::EXITINFO1) & (kNpfFinal | kNpfTable), kNpfFinal);
    EXPECT_EQ(Get(Off::EXITINTINFO), kValid | 0x30);
    EXPECT_EQ(Get(Off::RIP), G(kCode)) << "the event was not delivered";
    EXPECT_EQ(Get(Off::RSP), G(kStack));

    npt_->Map(G(kIdt));
    // EXITINTINFO has the layout of EVENTINJ, so it can be written back unchanged to inject the
    // event again.
    Set(Off::EVENT_INJ, Get(Off::EXITINTINFO));
    ASSERT_EQ(Vmrun(), 0x78u);
    EXPECT_EQ(Get(Off::RIP), G(kHandler));
    EXPECT_EQ(Get(Off::RSP), G(kStack) - 12);
}

// The delivery walks the guest's tables with the guest's EFER.NXE, not the
// processor's: an XD bit on the IDT's page is allowed with the guest's NXE
// and a reserved bit (a #PF with RSVD, intercepted) without it. The guest
// pages low guest-physical memory: linear 0-0xFFFF onto the same
// guest-physical addresses, which the nested tables put on the guest's pages.
TEST_F(SimSvmNested, TheDeliveryWalkUsesTheGuestsNoExecuteEnable)
{
    constexpr u64 kPdpt = 0x9000, kPdLow = 0xA000, kPt = 0xD000, kXd = 1ull << 63, kNxe = 0x800;
    // Adds a second nested mapping of the same pages at guest-physical 0 to 0xFFFF, beside the one
    // from SetUp.
    for (u64 off = 0; off < kGuestPages * 4096ull; off += 4096)
        npt_->Map(off, G(off));
    // In PAE paging the top-level entry takes just the present bit here, because its writable and
    // user bits are reserved. The directory entry has present, writable and user.
    const u64 pdpte = kPdLow | 1, pde = kPt | 7;
    std::memcpy(Bytes(kPdpt), &pdpte, 8);
    std::memcpy(Bytes(kPdLow), &pde, 8);
    for (u64 off = 0; off < kGuestPages * 4096ull; off += 4096) {
        const u64 pte = off | 3 | (off == kIdt ? kXd : 0);
        // One 8-byte entry per 4 KB page: off / 512 is the page number times 8, so the IDT's page
        // at 0x2000 uses entry 2, at byte 16.
        std::memcpy(Bytes(kPt + off / 512), &pte, 8);
    }
    Code(kCode, {0xF4});
    Code(kHandler, {0xF4});
    const u64 gate = (kHandler & 0xFFFF) | 0x08ull << 16 | 0x8Eull << 40;
    std::memcpy(Bytes(kIdt + 8 * 0x30), &gate, 8);
    // The guest and the processor get opposite NXE settings, so a walk that used the wrong one
    // would swap the two results. In the second, 0x9 is the present bit plus the reserved-bit
    // flag.
    struct Case {
        const char* name;
        u64 guestEfer, processorNxe;
        u64 exitCode, info1;
    } cases[] = {
        {"the guest's NXE, not the processor's", kNxe, 0, 0x78, 0},
        {"the processor's NXE, not the guest's", 0, kNxe, 0x4E, 0x9},
    };
    const u64 efer = Plat::ReadMsr(Plat::MSR_EFER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nested();
        Plat::NestedCacheReset();
        Plat::WriteMsr(Plat::MSR_EFER, (efer & ~kNxe) | c.processorNxe);
        Set(Off::EFER, Plat::EFER_SVME | c.guestEfer);
        Set(Off::CR0, 0x80000011);
        Set(Off::CR4, 0x20);
        Set(Off::CR3, kPdpt);
        // From here on addresses are the guest's low linear ones, replacing the G() values that
        // Nested stored.
        Set(Off::GDTR + Off::SEG_BASE, kGdt);
        Set(Off::IDTR + Off::SEG_BASE, kIdt);
        Seg(Off::TR, 0x18, 0x8B, kTss, 0x67);
        Set(Off::RSP, kStack);
        Set(Off::RIP, kCode);
        Set(Off::EVENT_INJ, kValid | 0x30);
        const u64 code = Vmrun();
        // The host's EFER is restored before the ASSERT, which would leave the function on a
        // mismatch and keep the altered NXE.
        Plat::WriteMsr(Plat::MSR_EFER, efer);
        ASSERT_EQ(code, c.exitCode);
        EXPECT_EQ(Get(Off::EXITINFO1), c.info1);
        if (c.exitCode == 0x78) {
            EXPECT_EQ(Get(Off::RIP), kHandler) << "delivered";
        } else {
            // An intercepted #PF reports its linear address here, 0x2000 + 0x180 = 0x2180, and
            // EXITINTINFO again names the undelivered event.
            EXPECT_EQ(Get(Off::EXITINFO2), kIdt + 8 * 0x30);
            EXPECT_EQ(Get(Off::EXITINTINFO), kValid | 0x30);
        }
    }
}

} // namespace
