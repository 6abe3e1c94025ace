// Guest-kernel paravirtualisation: a fake driver in a 32-bit Windows guest
// registers, its kernel's TPR, ICR, CR3 and PM-timer sites are patched,
// the thunks are read back with an independent disassembler, events at
// thunk labels are moved out, and unregistering restores every byte. A
// 64-bit kernel's PM-timer sequence is relocated into the driver's stub
// page and run on the emulator. A guest program with its own fake driver
// goes through the same from registration by the tools gate to the end.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Ca/ZivaInternal.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Time/TscState.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Emulation/Cpu-64/Apic.h"
#include "support/BufferHost.h"
#include "support/DebugPort.h"
#include "support/Disassemble.h"
#include "support/GuestBoard.h"
#include "support/GuestMachine.h"
#include "support/HvtOps.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

// Guest addresses first: the driver's share page, its buffer for thunks, its two routines and the
// kernel code to be patched. kShareWindow is of another kind, an offset in the monitor's own
// space; the share area is mapped there and has to be unmapped by that offset.
constexpr uint64_t kShare = 0x100000;
constexpr uint64_t kExec = 0x110000;
constexpr uint64_t kCr3Routine = 0x120000;
constexpr uint64_t kPmRoutine = 0x120010;
constexpr uint64_t kCode = 0x130000;
constexpr uint64_t kShareWindow = 13u << 20;

// The kernel's sites, each at its own offset of kCode.
struct Site {
    uint32_t offset;
    std::vector<uint8_t> bytes;
    uint32_t kind;
    // Added to the site's start when a candidate is filed, because an exit reports the instruction
    // that trapped and not the first byte of the sequence. The CR3 load follows a 3-byte mov, the
    // IN a 6-byte one; the entry made from them still carries the start as its uSite.
    uint32_t trap;       // of the exiting instruction in bytes
    // Last argument of the filing call: the APIC register's offset for TPR (0x80) and ICR (0x300),
    // zero for the other kinds.
    uint64_t value;
};
const Site kTprRead{0x000, {0xA1, 0x80, 0x00, 0xFE, 0xFF}, ZIVA_KIND_TPR, 0, 0x80};
const Site kTprWrite{0x100, {0x89, 0x0D, 0x80, 0x00, 0xFE, 0xFF}, ZIVA_KIND_TPR, 0, 0x80};
// test dword [0xFFFE0300], 0x1000: a poll of bit 12, the delivery status, whose result is left in
// the flags and nowhere else.
const Site kIcrPoll{0x200, {0xF7, 0x05, 0x00, 0x03, 0xFE, 0xFF, 0x00, 0x10, 0x00, 0x00}, ZIVA_KIND_ICR, 0, 0x300};
const Site kCr3{0x300, {0x8B, 0x45, 0x18, 0x0F, 0x22, 0xD8}, ZIVA_KIND_CR3, 3, 0};
// mov edx, [0x806FB0A8]; in eax, dx; mov ecx, [0x806FB0B8]. The first two make up 6 + 1 = 7 bytes,
// which the patch replaces; the last load stays in place and is where the thunk returns to.
const Site kPmTimer{0x400, {0x8B, 0x15, 0xA8, 0xB0, 0x6F, 0x80, 0xED, 0x8B, 0x0D, 0xB8, 0xB0, 0x6F, 0x80},
                    ZIVA_KIND_PMT, 6, 0};
const Site* const kSites[] = {&kTprRead, &kTprWrite, &kIcrPoll, &kCr3, &kPmTimer};

std::string Disassemble(const std::vector<uint8_t>& code, uint64_t address, bool wide = false)
{
    // The global qualifier is needed: an unqualified call would find this overload, which hides
    // the one from the support header.
    return ::Disassemble(code.data(), code.size(), address, wide);
}

class ZivaGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        DpcInitQueues();
        for (LOCALAPIC_STATE& apic : g_Lapic)
            DpcInit(&apic.TprReselectDpc, APICReselectTprAccess, 0);
        // The same type that DriverBlock reports as the guest's; the registration test expects all
        // four kinds of patch for it.
        MonState.Param.iOsType = 0x807;
        MonState.Param.bRdpmcTgDisable = 0;
        MonState.Tsc.uRdtscMode = 1;
        MonState.SmpData.uVcpuCount = 1;
        MonState.PagingCache.Cr3Cache.bAvailable = 0;
        // Backs the share area with host memory at the window's place in the monitor. TearDown
        // withdraws it with a null buffer, after the pages have been unmapped.
        TestHost::ProvideBuffer(PV_SHARE_MEMORY, 0, reinterpret_cast<void*>(MonBase() + kShareWindow), 0x8000);
        ZivaInit();
        for (const Site* s : kSites)
            Poke(kCode + s->offset, s->bytes.data(), (uint32_t)s->bytes.size());
        // The fake driver's routines return at once.
        Poke<uint8_t>(kCr3Routine, 0xC2);
        // Completes C2 04 00, a ret 4. The CR3 thunk pushes one argument and does not drop it
        // afterwards, so with a plain ret its pops would each take the wrong word.
        Poke<uint16_t>(kCr3Routine + 1, 4);
        Poke<uint8_t>(kPmRoutine, 0xC3);
    }

    void TearDown() override
    {
        // A test may end while still registered. Unregistering clears the pointer, so the pages
        // are unmapped here just when the module has not done so itself.
        if (g_ZivaState.pSharedArea)
            MadUnmapPages(MonLayout.pMonitorMad, kShareWindow, 2);
        TestHost::ProvideBuffer(PV_SHARE_MEMORY, 0, nullptr, 0);
        GuestMachine::TearDown();
    }

    // A request 8 or 9 as the gate hands it over: 16 bytes of header, then
    // the block.
    struct Request {
        std::vector<uint8_t> payload = std::vector<uint8_t>(16 + sizeof(ZivaPvBlock));
        // A view into the payload, not a copy: what the monitor answers shows up here. Resizing
        // the payload may move it, so fetch the block again after a resize and keep no reference
        // across one.
        ZivaPvBlock& Block() { return *reinterpret_cast<ZivaPvBlock*>(payload.data() + 16); }
        uint32_t Status() const
        {
            uint32_t s;
            // The module's verdict travels in the payload, while the return code says whether the
            // request was well formed at all. Tests of refused versions look here, tests of
            // malformed requests at the return code.
            std::memcpy(&s, payload.data() + ZIVA_PAYLOAD_STATUS, 4);
            return s;
        }
    };

    static Request DriverBlock(uint32_t major = 4, uint32_t minor = 10)
    {
        Request r;
        ZivaPvBlock& b = r.Block();
        // The two buffer sizes are left at zero, which makes the first registration a question:
        // the monitor answers with the sizes it wants and registers nothing yet.
        b.uStateStructSize = sizeof(ZivaPvBlock);
        b.uParavirtVerMajor = major;
        b.uParavirtVerMinor = minor;
        b.uGuestOsType = 0x807;
        b.uGuestExecBufLinAddr = kExec;
        b.uGuestReservedBufLinAddr = kShare;
        b.uGuestHelper_PvWriteCr3_3264 = kCr3Routine;
        b.uGuestHelper_WinXP_PMTimer = kPmRoutine;
        b.uGetCpuNumberFuncType = 1;
        b.PvShareCommSize = 0x48;
        b.PvShareVcpuSize = 0x68;
        return r;
    }

    uint32_t Send(Request& r, bool unregister = false)
    {
        uint32_t answer = 0;
        const uint32_t size = (uint32_t)r.payload.size();
        const i32 rc = unregister ? ZivaUnregister(r.payload.data(), size, &answer)
                                  : ZivaRegister(r.payload.data(), size, &answer);
        // Good for well-formed requests alone, since a return code other than 0 fails the test.
        // Cases that expect ZIVA_BAD_REQUEST or ZIVA_NOT_PRIVILEGED call the entry points
        // directly.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(answer, size);
        return r.Status();
    }

    // Proposal, then the registration with the sizes the monitor asked for.
    void Register()
    {
        // One Request serves both calls. The first answer writes the proposed sizes into the
        // block, and sending it back unchanged accepts them. A failed ASSERT here leaves this
        // helper but not the calling test.
        Request r = DriverBlock();
        ASSERT_EQ(Send(r), (uint32_t)ZIVA_STATUS_SIZES_PROPOSED);
        ASSERT_EQ(Send(r), (uint32_t)ZIVA_STATUS_REGISTERED);
    }

    // Candidates come from VCPU 0 under hardware assistance; the flag is
    // the test's only while filing (the host calls read it too).
    static void File(uint64_t address, uint32_t kind, uint64_t value)
    {
        // The flag is cleared afterwards whatever it was before, so a test that keeps it set for
        // its whole run must not use this helper.
        VcpuExecFlags[VCPU].uFlags |= VCPU_EXEC_VTX;
        ZivaQueuePatchCandidate(address, kind, value);
        VcpuExecFlags[VCPU].uFlags &= ~VCPU_EXEC_VTX;
    }

    void ExpectSitesRestored()
    {
        for (const Site* s : kSites)
            EXPECT_EQ(Peek(kCode + s->offset, (uint32_t)s->bytes.size()), s->bytes) << s->offset;
    }

    void PatchAll()
    {
        // Filing in the order of kSites fixes which entry a site gets: the TPR read takes entry 0,
        // the TPR write entry 1 and so on. The thunk addresses expected in the tests, such as
        // 0x00110121 in the second slot, depend on it.
        for (const Site* s : kSites)
            File(kCode + s->offset + s->trap, s->kind, s->value);
        // Filing just queues a candidate; the guest's code is changed in the DPC, which is called
        // by hand here.
        ZivaPatchDpc(0);
    }

    const ZivaParavirtEntry* EntryAt(const Site& s)
    {
        // Looks the entry up by the sequence's start and its kind, without asking whether the
        // patch was applied; callers that care check bApplied. The pointer leads into the live
        // state, not to a copy.
        for (const ZivaParavirtEntry& e : g_ZivaState.aEntries)
            if (e.uSite == kCode + s.offset && e.uKind == s.kind)
                return &e;
        return nullptr;
    }

    std::string Thunk(const Site& s)
    {
        const ZivaParavirtEntry* e = EntryAt(s);
        // Disassembled at the thunk's guest address, so that jump and call targets come out
        // absolute and can be compared with the site. A site without an entry gives a text that no
        // expected listing matches.
        return e ? Disassemble(Peek(e->uThunk, e->uThunkLength), e->uThunk) : "no entry";
    }

    // Members are built before SetUp and destroyed after TearDown, so they take hold of these
    // globals before the fixture changes them and let go once it has finished with them.
    Saved<MonParamData> param_{MonState.Param};
    Saved<u32> vcpus_{MonState.SmpData.uVcpuCount};
    Saved<u32> rdtsc_{MonState.Tsc.uRdtscMode};
    Saved<u32> cr3cache_{MonState.PagingCache.Cr3Cache.bAvailable};
    Saved<volatile u32> exec_{VcpuExecFlags[VCPU].uFlags};
    Saved<ZivaState> ziva_{g_ZivaState};
};

TEST_F(ZivaGuest, ADriverRegistersAfterTheSizeProposal)
{
    Request r = DriverBlock();
    EXPECT_EQ(Send(r), (uint32_t)ZIVA_STATUS_SIZES_PROPOSED);
    // 0x6400 is 100 slots of 256 bytes, one for each patch entry.
    EXPECT_EQ(r.Block().uGuestExecBufSize, 0x6400u);
    EXPECT_EQ(r.Block().uGuestReservedBufSize, 0x1000u) << "one VCPU: a page";
    // A proposal commits the module to nothing; the driver may still go away or come back with
    // other sizes.
    EXPECT_EQ(g_ZivaState.uState, (uint32_t)ZIVA_STATE_NONE);
    EXPECT_EQ(Send(r), (uint32_t)ZIVA_STATUS_REGISTERED);
    EXPECT_EQ(g_ZivaState.uFeatures, 0xFu) << "TPR, ICR, CR3 and PM timer for type 0x807";
    EXPECT_EQ(Send(r), (uint32_t)ZIVA_STATUS_ACTIVE_OR_FAILED) << "a second registration";

    // The header, written into the guest's own page.
    EXPECT_EQ(std::memcmp(Peek(kShare, 4).data(), "VNPV", 4), 0);
    // Major version in the upper half, minor in the lower: 4 and 10 give 0x0004000A.
    EXPECT_EQ(Peek<uint32_t>(kShare + 4), 0x0004000Au);
    // The address of the first processor's record. Its first word is the TPR that patched sites
    // read and write, hence the 0x00100080 in the thunks.
    EXPECT_EQ(Peek<uint64_t>(kShare + 8), kShare + 0x80);
    EXPECT_EQ(Peek<uint32_t>(kShare + 0x10), 0x80u);
}

// Refusals leave the module as it was.
TEST_F(ZivaGuest, VersionsSizesAndPrivilegeThatAreRefused)
{
    struct Case {
        uint32_t major, minor, share, stateSize;
        uint32_t status;
    };
    // The monitor's own version is 4.10: one minor or one major above is refused, an older 3.9 is
    // accepted. For the share area the limit lies between 0x6000 and 0x7000 bytes.
    const Case cases[] = {
        {4, 11, 0x1000, sizeof(ZivaPvBlock), ZIVA_STATUS_MISMATCH},
        {5, 0, 0x1000, sizeof(ZivaPvBlock), ZIVA_STATUS_MISMATCH},
        {3, 9, 0x1000, sizeof(ZivaPvBlock), ZIVA_STATUS_REGISTERED},
        {4, 10, 0x7000, sizeof(ZivaPvBlock), ZIVA_STATUS_MISMATCH},
        {4, 10, 0x6000, sizeof(ZivaPvBlock), ZIVA_STATUS_REGISTERED},
        // A block larger than the monitor's own is never copied into it.
        {4, 10, 0x1000, 4080, ZIVA_STATUS_MISMATCH},
    };
    for (const Case& c : cases) {
        // An accepted case leaves the module registered, and the next one would then be answered
        // as a second registration instead of on its own merits.
        g_ZivaState.uState = ZIVA_STATE_NONE;
        Request r = DriverBlock(c.major, c.minor);
        // With both sizes filled in, the request skips the proposal and is judged at once.
        r.Block().uGuestExecBufSize = 0x6400;
        r.Block().uGuestReservedBufSize = c.share;
        r.Block().uStateStructSize = c.stateSize;
        // The payload has to grow with the stated size, or the request would be turned down as
        // malformed before its size is compared with the monitor's block.
        r.payload.resize(16 + c.stateSize);
        const uint8_t canary = 0x5A;
        // Marks one byte in the first patch entry. It has to survive each request, the one with
        // the 4080-byte block above all.
        std::memset(&g_ZivaState.aEntries[0].abSaved, canary, 1);
        EXPECT_EQ(Send(r), c.status) << c.major << "." << c.minor << " share " << c.share;
        EXPECT_EQ(g_ZivaState.aEntries[0].abSaved[0], canary);
        if (g_ZivaState.pSharedArea) {
            MadUnmapPages(MonLayout.pMonitorMad, kShareWindow, 2);
            // Without clearing it, TearDown would unmap the same pages a second time.
            g_ZivaState.pSharedArea = nullptr;
        }
    }

    Request r = DriverBlock();
    uint32_t answer = 0;
    r.payload.resize(16 + 87);
    // Payload and size field agree here, so it is the 87 bytes themselves that are refused as too
    // short a block.
    r.Block().uStateStructSize = 87;
    EXPECT_EQ(ZivaRegister(r.payload.data(), (uint32_t)r.payload.size(), &answer), ZIVA_BAD_REQUEST);
    r = DriverBlock();
    r.Block().uStateStructSize = 0x80;
    EXPECT_EQ(ZivaRegister(r.payload.data(), (uint32_t)r.payload.size(), &answer), ZIVA_BAD_REQUEST)
        << "the block's size and the request's disagree";

    g_ZivaState.uState = ZIVA_STATE_NONE;
    // From ring 3 both requests are turned away before they touch the state, even though the block
    // is a valid one.
    env.SetCpl(3);
    r = DriverBlock();
    EXPECT_EQ(ZivaRegister(r.payload.data(), (uint32_t)r.payload.size(), &answer), ZIVA_NOT_PRIVILEGED);
    EXPECT_EQ(ZivaUnregister(r.payload.data(), (uint32_t)r.payload.size(), &answer), ZIVA_NOT_PRIVILEGED);
    EXPECT_EQ(g_ZivaState.uState, (uint32_t)ZIVA_STATE_NONE);
}

// One VCPU: the TPR read is patched in place, the rest jump to thunks;
// unregistering puts every byte back and fills the used slots with 0xCC.
TEST_F(ZivaGuest, OneVcpuSitesArePatchedAndRestored)
{
    Register();
    PatchAll();
    const uint32_t share = (uint32_t)(kShare + 0x80);
    // A1 with a 32-bit address is as long as the original, 5 bytes, so a single-processor guest
    // can read the share word directly and needs no thunk.
    std::vector<uint8_t> inPlace = {0xA1};
    inPlace.insert(inPlace.end(), (const uint8_t*)&share, (const uint8_t*)&share + 4);
    EXPECT_EQ(Peek(kCode, 5), inPlace) << "only the address changes";
    EXPECT_EQ(EntryAt(kTprRead)->uThunkLength, 0u);
    for (const Site* s : {&kTprWrite, &kIcrPoll, &kCr3, &kPmTimer}) {
        const ZivaParavirtEntry* e = EntryAt(*s);
        ASSERT_TRUE(e) << s->offset;
        EXPECT_TRUE(e->bApplied) << s->offset;
        // E9 is a near jump of 5 bytes. The bytes replaced at these sites come to at least 6, so
        // the jump fits into each of them.
        EXPECT_EQ(Peek<uint8_t>(e->uSite), 0xE9) << s->offset;
    }
    EXPECT_EQ(g_ZivaState.auPatchCount[ZIVA_KIND_TPR], 2u);

    // If the word at 0x00100084 is above the new TPR, the thunk leaves for the monitor through
    // RDPMC; the mov between cmp and jnbe does not touch the flags. The pushed 0x130106 is the
    // address after the site. The target is the byte behind the jump back: 1 + 6 + 6 + 6 + 2 + 6 +
    // 1 + 5 = 33, or 0x21 into the slot at 0x00110100. On that branch the flags are still on the
    // stack and the counter at 0x00100044 is still raised.
    EXPECT_EQ(Thunk(kTprWrite),
              "pushfd\n"
              "inc [0x00100044]\n"
              "cmp [0x00100084], ecx\n"
              "mov [0x00100080], ecx\n"
              "jnbe 0x00110121\n"
              "dec [0x00100044]\n"
              "popfd\n"
              "jmp 0x00130106\n"
              "push eax\n"
              "push ecx\n"
              "push ebx\n"
              "push edx\n"
              "push 0x130106\n"
              "xor ecx, ecx\n"
              "mov eax, 0x7B6AF8E\n"
              "mov ebx, 0x16\n"
              "mov edx, 0x07\n"
              "rdpmc\n");
    // The flags are the site's result, so here they are not saved. The xor sets ZF just as the
    // test does when the delivery status is clear, and pop leaves the flags alone: the guest's
    // loop sees an idle ICR.
    EXPECT_EQ(Thunk(kIcrPoll), "push eax\nxor eax, eax\npop eax\njmp 0x0013020A\n");
    // The site's own load is repeated inside the thunk to fetch the argument. That works after the
    // pushes because it goes through ebp, which they do not move. The routine's ret 4 removes the
    // argument, so the pops line up. The jump returns behind both instructions, 0x300 + 3 + 3.
    EXPECT_EQ(Thunk(kCr3),
              "pushfd\n"
              "cli\n"
              "inc [0x00100044]\n"
              "push eax\n"
              "push ebx\n"
              "push ecx\n"
              "push edx\n"
              "mov eax, [ebp+0x18]\n"
              "push eax\n"
              "call 0x00120000\n"
              "pop edx\n"
              "pop ecx\n"
              "pop ebx\n"
              "pop eax\n"
              "dec [0x00100044]\n"
              "popfd\n"
              "jmp 0x00130306\n");
    // eax is not saved because the routine returns the timer's value in it. The jump goes to 0x400
    // + 7, the load of ecx that was left in place.
    EXPECT_EQ(Thunk(kPmTimer),
              "pushfd\n"
              "cli\n"
              "inc [0x00100044]\n"
              "push ebx\n"
              "push ecx\n"
              "push edx\n"
              "call 0x00120010\n"
              "pop edx\n"
              "pop ecx\n"
              "pop ebx\n"
              "dec [0x00100044]\n"
              "popfd\n"
              "jmp 0x00130407\n");

    // A second exit at a patched site files nothing.
    File(kCode + kCr3.offset, ZIVA_KIND_CR3, 0);
    EXPECT_TRUE(ListIsEmpty(&g_ZivaState.PendingList));

    Request r = DriverBlock();
    // Unregistering takes two requests with the DPC between them: the first starts it, the DPC
    // puts the bytes back, and the second finds the module free again.
    EXPECT_EQ(Send(r, true), (uint32_t)ZIVA_STATUS_IN_PROGRESS);
    EXPECT_EQ(g_ZivaState.uState, (uint32_t)ZIVA_STATE_UNREGISTERING);
    ZivaUnpatchDpc(0);
    EXPECT_EQ(Send(r, true), (uint32_t)ZIVA_STATUS_NOT_REGISTERED);
    ExpectSitesRestored();
    for (uint32_t slot = 0; slot < 5; slot++) {
        const std::vector<uint8_t> bytes = Peek(kExec + slot * 256, 256);
        const bool used = slot != 0;    // the in-place TPR read took entry 0 and no slot
        // A slot belongs to the entry of the same index. Entry 0 patched its site in place, so
        // slot 0 was not written and must not hold the filler, while slots 1 to 4 are overwritten
        // over their full 256 bytes.
        EXPECT_EQ(bytes == std::vector<uint8_t>(256, 0xCC), used) << slot;
    }
    EXPECT_EQ(g_ZivaState.pSharedArea, nullptr);
}

// Two VCPUs: the TPR read needs a thunk that finds the processor's record.
TEST_F(ZivaGuest, TwoVcpuTprThunksFindTheProcessorsRecord)
{
    // Set before the registration, because the number of processors decides which form the thunks
    // take.
    MonState.SmpData.uVcpuCount = 2;
    Register();
    PatchAll();
    EXPECT_EQ(Peek<uint8_t>(kCode), 0xE9);
    // The byte at fs:[0x51] is the processor's number, scaled by 0x80: processor 1 reads 0x100080
    // + 0x80 = 0x100100. With interrupts off the thread cannot be moved to another processor
    // between reading the number and using it. eax needs no saving, as the site overwrites it
    // anyway.
    EXPECT_EQ(Thunk(kTprRead),
              "pushfd\n"
              "cli\n"
              "mov al, fs:[0x00000051]\n"
              "movzx eax, al\n"
              "shl eax, 0x07\n"
              "add eax, 0x100080\n"
              "mov eax, [eax]\n"
              "popfd\n"
              "jmp 0x00130005\n");
    // Here eax and ecx are pushed first, since the site changes neither. The branch is taken with
    // both still on the stack, which is why the path to RDPMC adds just ebx and edx.
    EXPECT_EQ(Thunk(kTprWrite),
              "pushfd\n"
              "cli\n"
              "push eax\n"
              "push ecx\n"
              "mov al, fs:[0x00000051]\n"
              "movzx eax, al\n"
              "shl eax, 0x07\n"
              "add eax, 0x100080\n"
              "mov [eax], ecx\n"
              "cmp [eax+0x04], ecx\n"
              "jnbe 0x00110125\n"
              "pop ecx\n"
              "pop eax\n"
              "popfd\n"
              "jmp 0x00130106\n"
              "push ebx\n"
              "push edx\n"
              "push 0x130106\n"
              "xor ecx, ecx\n"
              "mov eax, 0x7B6AF8E\n"
              "mov ebx, 0x16\n"
              "mov edx, 0x07\n"
              "rdpmc\n");
    // Both processors count in the same word, so the increment must be locked; the
    // single-processor thunk does without.
    EXPECT_NE(Thunk(kCr3).find("lock inc [0x00100044]"), std::string::npos);

    // Without the processor-number method the TPR read stays as it is.
    ZivaUnpatchBeforeSuspend();
    ExpectSitesRestored();
    // Changes the monitor's kept copy of the block, after the sites were restored so that the TPR
    // read can be filed afresh.
    g_ZivaState.Pv.uGetCpuNumberFuncType = 0;
    File(kCode, ZIVA_KIND_TPR, 0x80);
    ZivaPatchDpc(0);
    EXPECT_EQ(Peek(kCode, 5), kTprRead.bytes);
}

// An event at a label is taken as if at the site, or just after it.
TEST_F(ZivaGuest, EventsAtLabelsLeaveTheThunk)
{
    Register();
    PatchAll();
    const ZivaParavirtEntry* e = EntryAt(kTprWrite);
    ASSERT_TRUE(e);
    constexpr uint64_t kStack = 0x8000;
    struct Case {
        uint16_t label;
        uint64_t rip, rsp;
        uint64_t rflags;
    };
    // The flags image that the thunk's pushfd would have left. It differs from the 0x2 in the
    // register, so the test can tell flags taken from the stack from flags left alone.
    Poke<uint32_t>(kStack, 0x246);
    const uint64_t site = kCode + kTprWrite.offset;
    // Before the TPR is written the event goes back to the site, which then runs again; afterwards
    // it goes to site + 6, past the 6-byte instruction, so the write is not repeated. Where the
    // saved flags are still on the stack, rsp moves up by 4 to drop them. They are loaded just in
    // the DONE_FLAGS case, because right after pushfd the register still holds the guest's own
    // flags.
    const Case cases[] = {
        {ZIVA_LABEL_ENTRY, site, kStack, 0x2},
        {ZIVA_LABEL_PUSHED, site, kStack + 4, 0x2},
        {ZIVA_LABEL_DONE_FLAGS, site + 6, kStack + 4, 0x246},
        {ZIVA_LABEL_BEFORE_JUMP, site + 6, kStack, 0x2},
    };
    for (const Case& c : cases) {
        const ZivaLabel* label = nullptr;
        for (uint32_t i = 0; i < e->uLabelCount; i++)
            if (e->aLabels[i].uKind == c.label)
                label = &e->aLabels[i];
        ASSERT_TRUE(label) << c.label;
        R().rip = e->uThunk + label->uOffset;
        R().rsp = kStack;
        R().rflags = 0x2;
        ZivaFixupBeforeInjection();
        EXPECT_EQ(R().rip, c.rip) << c.label;
        EXPECT_EQ(R().rsp, c.rsp) << c.label;
        EXPECT_EQ(R().rflags, c.rflags) << c.label;
    }
    // Anywhere else in the thunk the event finds the processor there.
    R().rip = e->uThunk + 1 + e->aLabels[0].uOffset + 1;
    ZivaFixupBeforeInjection();
    // The address is unchanged: the event is not moved out of the thunk.
    EXPECT_EQ(R().rip, e->uThunk + e->aLabels[0].uOffset + 2);
}

// Guest-made requests 8 and 9 of any size and content, seeded, through the
// entries the gate calls: answers stay in the payload, the state in its
// four values, and a registration only ever with a block that fits.
TEST_F(ZivaGuest, RandomRequestsFromTheDriver)
{
    // A fixed seed gives the same requests on each run, so the index printed on a failure can be
    // reproduced.
    std::mt19937_64 rng(0x21BA59);
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> payload(rng() % 4097);
        for (uint8_t& b : payload)
            b = (uint8_t)rng();
        // Half of the payloads that have room for it get a size field that agrees with their
        // length. With random bytes alone nearly all would fail that first check and the code
        // behind it would hardly run.
        if (payload.size() >= 16 + 4 && rng() % 2) {
            const uint32_t size = (uint32_t)payload.size() - 16;
            std::memcpy(payload.data() + 16, &size, 4);
            // Versions run from 0.0 to 5.11 and so fall on both sides of the accepted 4.10. They
            // go to offset 8 of the block, which needs 16 bytes of it to be there.
            const uint32_t version[2] = {(uint32_t)(rng() % 6), (uint32_t)(rng() % 12)};
            if (payload.size() >= 16 + 16)
                std::memcpy(payload.data() + 16 + 8, version, 8);
        }
        uint32_t answer = 0;
        const bool unregister = rng() % 3 == 0;
        const i32 rc = unregister ? ZivaUnregister(payload.data(), (uint32_t)payload.size(), &answer)
                                  : ZivaRegister(payload.data(), (uint32_t)payload.size(), &answer);
        ASSERT_TRUE(rc == 0 || rc == ZIVA_BAD_REQUEST) << i;
        if (rc == 0)
            EXPECT_EQ(answer, payload.size());
        EXPECT_LE(g_ZivaState.uState, (uint32_t)ZIVA_STATE_UNREGISTERING);
        EXPECT_LE(g_ZivaState.Pv.uStateStructSize, sizeof(ZivaPvBlock));
        // Finishes an unregistration at once; otherwise the module would stay in this state and
        // the remaining requests would find it there.
        if (g_ZivaState.uState == ZIVA_STATE_UNREGISTERING)
            ZivaUnpatchDpc(0);
    }
}

// The published counter moves only forwards within a period; a new period
// sets it with its base. The sequence word is even between updates.
TEST_F(ZivaGuest, ThePublishedPmTimerNeverGoesBack)
{
    Register();
    PatchAll();
    ASSERT_GT(g_ZivaState.auPatchCount[ZIVA_KIND_PMT], 0u);
    // Reads the header through the monitor's mapping of the guest's page, the same memory that the
    // registration test reads from the guest's side.
    const ZivaShareHeader* h = reinterpret_cast<const ZivaShareHeader*>(g_ZivaState.pSharedArea);
    EXPECT_EQ(h->uPmTimerPort, g_PowerManState.uiACPIBase + 8);
    Saved<u32> counter(g_PowerManState.ACPIState.PM1_TMR);
    Saved<u32> base(g_PowerManState.uiPMTimerCounterBase);
    struct Step {
        bool newPeriod;
        uint32_t counter, base;
        uint32_t published, inPeriod;
    };
    // The value in the period is counter minus base, for example 0x800400 - 0x800000 = 0x400. In
    // the third step the counter falls back to 0x800200 and both published values stay. The last
    // step opens a new period, where the much smaller 5 is accepted.
    const Step steps[] = {
        {true, 0x800010, 0x800000, 0x800010, 0x10},
        {false, 0x800400, 0x800000, 0x800400, 0x400},
        {false, 0x800200, 0x800000, 0x800400, 0x400},
        {true, 0x000005, 0, 0x000005, 0x5},
    };
    for (const Step& s : steps) {
        g_PowerManState.ACPIState.PM1_TMR = s.counter;
        g_PowerManState.uiPMTimerCounterBase = s.base;
        if (s.newPeriod)
            ZivaSetSharedTime();
        else
            ZivaAdvanceSharedTime();
        EXPECT_EQ(h->uPmCounter, s.published) << std::hex << s.counter;
        EXPECT_EQ(h->uPmInPeriod, s.inPeriod) << std::hex << s.counter;
        EXPECT_EQ(h->uTimeSequence % 2, 0u);
    }
}

TEST_F(ZivaGuest, TheHundredAndFirstCandidateIsDropped)
{
    Register();
    LogCapture log;
    // The bound is inclusive, so one candidate more than there are entries is filed. No DPC runs
    // in between, so all of them stay pending.
    for (uint32_t i = 0; i <= ZIVA_ENTRIES; i++)
        File(kCode + 0x1000 + i * 8, ZIVA_KIND_CR3, 0);
    EXPECT_TRUE(ListIsEmpty(&g_ZivaState.FreeList));
    EXPECT_TRUE(log.Contains("Ziva WARNING: No more space for new Paravirt Entries (!)"));
}

} // namespace

namespace {

constexpr uint64_t kKernel = 0xFFFFF80001000000;
constexpr uint64_t kStub = 0xFFFFF88000200000;
constexpr uint64_t kStack64 = 0xFFFFF80002000000;
constexpr uint64_t kKernelPhys = 0x140000;
constexpr uint64_t kStubPhys = 0x150000;
constexpr uint64_t kStackPhys = 0x160000;
constexpr uint32_t kSite64 = 0x100;
constexpr uint16_t kPort = 0x1234;

// mov r8, [rip+X]; mov edx, [rip+Y]; in eax, dx; mov r10d, eax;
// mov rcx, [rip+Z]; hlt: the kernel's read of the PM timer.
std::vector<uint8_t> KernelSequence()
{
    // RIP-relative displacements count from the end of the instruction. The first load ends at
    // 0x107, so reaching 0x800 takes 0x6F9.
    auto rel = [](uint32_t target, uint32_t end) { return (uint32_t)(target - end); };
    std::vector<uint8_t> code = {0x4C, 0x8B, 0x05, 0, 0, 0, 0, 0x8B, 0x15, 0, 0, 0, 0, 0xED,
                                 0x44, 0x8B, 0xD0, 0x48, 0x8B, 0x0D, 0, 0, 0, 0, 0xF4};
    const uint32_t x = rel(0x800, kSite64 + 7), y = rel(0x808, kSite64 + 13), z = rel(0x810, kSite64 + 24);
    std::memcpy(&code[3], &x, 4);
    std::memcpy(&code[9], &y, 4);
    std::memcpy(&code[20], &z, 4);
    return code;
}

class ZivaWin64 : public ZivaGuest {
protected:
    void SetUp() override
    {
        // The 32-bit fixture is set up first, then the processor is switched to long mode with
        // tables of its own. Code and data are stored by physical address and run through the
        // kernel addresses mapped here.
        ZivaGuest::SetUp();
        env.SetMode(DcTest::Mode::Long64);
        UsePaging(Paging::Long);
        const uint64_t flags = GPTE_P | GPTE_RW;
        Map(kKernel, kKernelPhys, flags);
        Map(kStub, kStubPhys, flags);
        Map(kStack64, kStackPhys, flags);
        const std::vector<uint8_t> code = KernelSequence();
        Poke(kKernelPhys + kSite64, code.data(), (uint32_t)code.size());
        Poke<uint64_t>(kKernelPhys + 0x800, 0x1122334455667788);
        Poke<uint32_t>(kKernelPhys + 0x808, kPort);
        Poke<uint64_t>(kKernelPhys + 0x810, 0xCAFEF00D);
        const uint8_t signature[16] = {'v', 'a', 'n', 't', 'o', 'r', 'e', 'l', 'l', '-', 'p', 'v', 0xDA, 0xDE, 0xBA, 0xBA};
        Poke(kStubPhys, signature, sizeof signature);
        // An address in the middle of the page, as an exit from the driver would give; the first
        // thunk is nevertheless expected at offset 0x100 from the page's start.
        ZivaNoteWin64KernelAddress(kStub + 0x123);
    }

    // The PM-timer port read's exit: RIP just past the IN.
    void ExitAtIn()
    {
        // 7 + 6 + 1 = 14 bytes: the two loads and the IN. The patcher has to find the start of the
        // sequence back from here.
        R().rip = kKernel + kSite64 + 14;
        Ziva_Win64Patch_PmTimer();
    }
};

TEST_F(ZivaWin64, TheSequenceIsRelocatedAndItsLoadsReadTheSameVariables)
{
    ExitAtIn();
    // The call sequence takes 1 + 10 + 2 + 1 = 14 bytes, exactly the loads and the IN, so mov
    // r10d, eax stays where it was. The stub page is far beyond the 2 GB reach of a relative call,
    // hence the address in rbx. The question mark is the next instruction, cut off after 3 of its
    // bytes.
    EXPECT_EQ(Disassemble(Peek(kKernelPhys + kSite64, 20), kKernel + kSite64, true),
              "push rbx\n"
              "mov rbx, 0xFFFFF88000200100\n"
              "call rbx\n"
              "pop rbx\n"
              "mov r10d, eax\n"
              "?");
    // The loads cannot be copied as they are, since their displacements hold just at the old
    // place; the absolute addresses of the same variables go through rax instead. rax is popped
    // before the IN so that the port's value survives. The code is 30 bytes, then 48 of nop, then
    // popfq and ret, 80 in all.
    EXPECT_EQ(Disassemble(Peek(kStubPhys + 0x100, 80), kStub + 0x100, true),
              "pushfq\n"
              "cli\n"
              "push rax\n"
              "mov rax, 0xFFFFF80001000800\n"
              "mov r8, [rax]\n"
              "mov rax, 0xFFFFF80001000808\n"
              "mov edx, [rax]\n"
              "pop rax\n"
              "in eax, dx\n" +
                  [] {
                      std::string nops;
                      for (int i = 0; i < 48; i++)
                          nops += "nop\n";
                      return nops;
                  }() +
                  "popfq\n"
                  "ret\n");

    // Run on the emulator from the site to the HLT after it.
    R().rip = kKernel + kSite64;
    R().rsp = kStack64 + 0xF00;
    R().rflags = 0x2;
    // The patched site borrows rbx for its call; this value shows that the pop brings it back.
    env.Gpr(3) = 0x5555;
    const uint64_t hlt = kKernel + kSite64 + 24;
    // The whole path is 65 instructions, 48 of them nops, so 100 steps are enough; if the run goes
    // astray, the check of RIP below fails.
    for (int n = 0; n < 100 && R().rip != hlt; n++)
        ASSERT_FALSE(Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); }).raised) << std::hex << R().rip;
    EXPECT_EQ(R().rip, kKernel + kSite64 + 24) << "at the HLT";
    EXPECT_EQ(env.Gpr(8), 0x1122334455667788u);
    EXPECT_EQ((uint32_t)env.Gpr(2), kPort);
    // Compared with eax and not with a constant, as the test makes no claim about what the port
    // returns.
    EXPECT_EQ(env.Gpr(10), (uint32_t)env.Gpr(0));
    EXPECT_EQ(env.Gpr(1), 0xCAFEF00Du) << "the instruction after the site keeps its displacement";
    EXPECT_EQ(env.Gpr(3), 0x5555u);
    EXPECT_EQ(R().rsp, kStack64 + 0xF00);
}

TEST_F(ZivaWin64, RelocationStopsWhenTheWindowOrTheStubPageIsClosed)
{
    const std::vector<uint8_t> original = Peek(kKernelPhys + kSite64, 24);
    struct Case {
        const char* what;
        void (*close)();
    };
    const Case cases[] = {
        {"the stub page is full", [] { g_ZivaState.Win64.uNextSlot = 0x1000; }},
        {"the window ended", [] { CaWin64EndPatchWindow(); }},
        {"templates off", [] { g_ZivaState.Win64.uTemplMode = 2; }},
    };
    for (const Case& c : cases) {
        // Starting over for each case keeps one closed condition from hiding the next; the
        // condition is then set after the address is noted, just before the exit.
        ZivaInit();
        ZivaNoteWin64KernelAddress(kStub);
        c.close();
        ExitAtIn();
        EXPECT_EQ(Peek(kKernelPhys + kSite64, 24), original) << c.what;
    }
}

} // namespace

// Symbols at both ends of the guest program's image. Declared as arrays, their names are the
// addresses themselves.
extern "C" const uint8_t GuestZivaDriver[], GuestZivaDriverEnd[];

namespace {

// Where tests/guest/ZivaDriver.s keeps things.
constexpr uint64_t kProgramShare = 0x40000;
constexpr uint64_t kProgramExec = 0x48000;
constexpr uint64_t kProgramPageDir = 0x3000;
constexpr uint64_t kProgramTprRead = 0x30000;
constexpr uint64_t kProgramTprWrite = 0x30010;
constexpr uint16_t kAcpiBase = 0x400;

// The guest program with its fake driver, run by emulation with VCPU 0
// marked hardware-assisted (candidates come only from there) and with as
// many VCPUs as the parameter says. At each checkpoint the test does
// what the run loop would: the DPCs queued meanwhile run. The test plays
// the VT-x exit of the program's CR3 write at its checkpoint 5.
class ZivaDriverProgram : public ZivaGuest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        ZivaGuest::SetUp();
        board_.Start({.lapic = true});
        for (LOCALAPIC_STATE& apic : g_Lapic)
            DpcInit(&apic.TprReselectDpc, APICReselectTprAccess, 0);
        // Replaces the single processor set by the base fixture, before the guest program runs and
        // registers.
        MonState.SmpData.uVcpuCount = GetParam();
        MonState.PagingCache.Cr3Cache.bAvailable = 1;
        g_PowerManState.uiACPIBase = kAcpiBase;
        ASSERT_TRUE(IoPortClaimRange(POWERMAN_OWNER, IoPortClaim{(u16)(kAcpiBase + ACPI_PM1_TMR), 4,
                                                                 IOPORT_SIZES_ALL, IOPORT_SIZES_ALL, 0,
                                                                 AcpiPmRead, AcpiPmWrite, nullptr}));
        DevIrqInitSource(&irq_, 5, "test");
        DevIrqRegister(&irq_, 0);
        StartAtResetVector(GuestZivaDriver, GuestZivaDriverEnd, 0x7000);
        // Stays set for the whole run, unlike in File, because here the program's own exits file
        // the candidates. TearDown clears it before the board is stopped.
        VcpuExecFlags[VCPU].uFlags |= VCPU_EXEC_VTX;
    }
    void TearDown() override
    {
        VcpuExecFlags[VCPU].uFlags &= ~VCPU_EXEC_VTX;
        board_.Stop();
        ZivaGuest::TearDown();
    }

    // Runs the program to its end: the checkpoints' observations in order,
    // and the interrupt raised once, when the processor with interrupts on
    // reaches the TPR-write thunk's first label.
    std::map<uint32_t, std::vector<uint32_t>> Run()
    {
        // Keyed by checkpoint number, with the EBX of each visit in order, so a checkpoint passed
        // twice has two values.
        std::map<uint32_t, std::vector<uint32_t>> seen;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        bool interrupted = false;
        // The end is a HLT with interrupts off; with them on, a HLT is a wait that an interrupt
        // can end. The step limit turns a program that hangs into a failure of the check after the
        // loop.
        for (uint32_t n = 0; n < 200000 && !(AtHlt() && !(R().rflags & RFLAGS_IF)); n++) {
            // Looked up afresh at each step: the entry appears when the DPC has patched the site
            // and goes away with the unregistration.
            const ZivaParavirtEntry* write = DoneEntry(kProgramTprWrite);
            if (!interrupted && write && write->uLabelCount && (R().rflags & RFLAGS_IF) &&
                R().rip == write->uThunk + write->aLabels[0].uOffset) {
                PicRaiseIrq(&irq_);
                interrupted = true;
            }
            // Delivered by the emulator: marked hardware-assisted, the
            // event would wait for an entry that never comes.
            if (MonState.System.Vcpu[VCPU].bInterruptRequest && (R().rflags & RFLAGS_IF)) {
                VcpuExecFlags[VCPU].uFlags &= ~VCPU_EXEC_VTX;
                EXPECT_FALSE(Catch([] { DeliverPendingInterrupts(VCPU); }).raised);
                VcpuExecFlags[VCPU].uFlags |= VCPU_EXEC_VTX;
                // The line is lowered once the interrupt is delivered, and the flag above keeps it
                // from being raised again, so the handler runs once.
                PicLowerIrq(&irq_);
            }
            const uint32_t before = port.count;
            const Raised out = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            EXPECT_FALSE(out.raised) << "vector " << out.vector << " at " << std::hex << R().rip;
            if (out.raised)
                break;
            // The count tells whether this instruction wrote to the port. Comparing values would
            // miss a checkpoint reported twice in a row, as number 16 may be.
            if (port.count == before)
                continue;
            const uint32_t ebx = (uint32_t)env.Gpr(3);
            seen[port.value].push_back(ebx);
            if (port.value == 5)
                ZivaNoteCr3Write(ebx);
            if (port.value == 7 && DoneEntry(kProgramTprRead) && DoneEntry(kProgramTprRead)->uThunkLength) {
                const ZivaParavirtEntry* e = DoneEntry(kProgramTprRead);
                // Taken while the thunk exists: by the end of the run the program has unregistered
                // and the slot holds 0xCC. A length of zero means the site was patched in place.
                tprReadThunk_ = Disassemble(Peek(e->uThunk, e->uThunkLength), e->uThunk);
            }
            // Run after the observation is recorded, so patches and unpatches take effect between
            // one checkpoint and what follows it. That is how the second unregister request finds
            // the work done.
            DpcProcessQueue();
            DpcProcessBlocking();
        }
        EXPECT_TRUE(AtHlt());
        return seen;
    }
    static const ZivaParavirtEntry* DoneEntry(uint64_t site)
    {
        const ZivaParavirtEntry* e = ZivaDoneEntryAt(site);
        return e && e->bApplied ? e : nullptr;
    }

    GuestBoard board_;
    TestHvt::OpsInstalled hvt_;
    DevIrqInfo irq_{};
    std::string tprReadThunk_;
    Saved<u32> acpiBase_{g_PowerManState.uiACPIBase};
};

TEST_P(ZivaDriverProgram, RegistersIsPatchedTakesAnInterruptAndUnregisters)
{
    const bool one = GetParam() == 1;
    std::map<uint32_t, std::vector<uint32_t>> seen = Run();
    using Seen = std::vector<uint32_t>;
    // A checkpoint that was not reached yields an empty list and fails the comparison. The
    // single-value lists also check that the checkpoint was passed exactly once.
    EXPECT_EQ(seen[1], Seen{ZIVA_STATUS_SIZES_PROPOSED});
    EXPECT_EQ(seen[2], Seen{0x1000}) << "the share area's size";
    EXPECT_EQ(seen[3], Seen{0x6400}) << "the exec area's size";
    EXPECT_EQ(seen[4], Seen{ZIVA_STATUS_REGISTERED});
    // One VCPU reads the TPR in place; the rest jump to thunks.
    EXPECT_EQ(seen[7], Seen{one ? 0xE9E9E9A1u : 0xE9E9E9E9u});
    EXPECT_EQ(seen[8], Seen{0xE9});
    if (one)
        EXPECT_EQ(seen[9], Seen{(uint32_t)kProgramShare + 0x80}) << "the TPR word of the share area";
    else
        EXPECT_EQ(tprReadThunk_,
                  "pushfd\n"
                  "cli\n"
                  "mov al, fs:[0x00000051]\n"
                  "movzx eax, al\n"
                  "shl eax, 0x07\n"
                  "add eax, 0x40080\n"
                  "mov eax, [eax]\n"
                  "popfd\n"
                  "jmp 0x00030005\n");
    EXPECT_EQ(seen[10], Seen{0x30}) << "the TPR written and read through the share area";
    EXPECT_EQ(seen[11], Seen{1}) << "the ICR's delivery status idle";
    EXPECT_EQ(seen[12], Seen{(uint32_t)kProgramPageDir}) << "the driver's CR3 routine";
    EXPECT_EQ(seen[13], Seen{0x5AC0FFEE}) << "the driver's PM-timer value, then the site's next instruction";
    // The interrupt came inside the thunk, yet the handler sees the site's address as the place of
    // return: the event was moved out before delivery.
    EXPECT_EQ(seen[14], Seen{(uint32_t)kProgramTprWrite}) << "the interrupt taken at the site";
    EXPECT_EQ(seen[15], Seen{0x40}) << "the site ran again";
    // The outer parentheses keep the preprocessor from splitting the list at its comma into
    // separate macro arguments.
    EXPECT_EQ(seen[16], (Seen{ZIVA_STATUS_IN_PROGRESS, ZIVA_STATUS_NOT_REGISTERED}));
    EXPECT_EQ(seen[17], Seen{0}) << "every site's bytes back";
    uint32_t filled = 0;
    for (uint32_t slot = 0; slot < 6; slot++)
        filled += Peek(kProgramExec + slot * 256, 256) == std::vector<uint8_t>(256, 0xCC);
    // Five sites are patched. With one processor the TPR read uses no slot, which leaves four;
    // with two it has a thunk as well. The sixth slot looked at must not be filled in either case.
    EXPECT_EQ(filled, one ? 4u : 5u) << "the used slots filled with 0xCC";
    EXPECT_EQ(g_ZivaState.uState, (uint32_t)ZIVA_STATE_NONE);
}

// One and two processors cover both forms of the TPR read, in place and through a thunk.
INSTANTIATE_TEST_SUITE_P(Vcpus, ZivaDriverProgram, ::testing::Values(1u, 2u));

} // namespace
