// The exception handler tables: guest exceptions dispatched from synthetic
// trap frames to their reflection, emulation or abort; the RIP back-up of
// INT3 and ICEBP; monitor exceptions with the guarded-access recovery and
// the nesting limit; host interrupts.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/HostCpuState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/ShadowFill.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/LowLevel.h"
#include "Dc/Dc.h"
#include "Core/Vcpu/FpuState.h"
#include "Platform.h"
#include "Re/Re.h"
#include "Re/ReStubMatch.h"
#include "Re/ReTranslator.h"
#include "core/GuestEventEnv.h"
#include "support/Saved.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/Vcpu/MonIpiState.h"

namespace {

using namespace Mon;
using namespace EventTest;

constexpr u16 kUserCs = 0x1B, kUserSs = 0x23;
constexpr u64 kRip = 0x401000;

// Sixteen lower-case digits with leading zeros and no 0x; the expected abort texts add the prefix
// where the message has one.
std::string Hex16(u64 v)
{
    char text[24];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)v);
    return text;
}

class GuestExceptions : public GuestMemoryEvents {
protected:
    void SetUp() override
    {
        GuestMemoryEvents::SetUp();
        env.SetCpl(3);
        R().rip = kRip;
    }

    // A trap of ring-3 guest code at RIP, in the VCPU's trap frame, where
    // the entry code builds it.
    GuestSwitchStack& Frame(u32 vector, u32 error = 0, u64 rip = kRip, u64 rflags = 0x202)
    {
        // The registers here differ from what SetUp puts in R(), so a test can tell values taken
        // from the frame from values the guest already had.
        Plat::TrapContext ctx;
        ctx.rip = rip;
        ctx.rsp = 0x7000;
        ctx.rflags = rflags;
        ctx.cs = kUserCs;
        ctx.ss = ctx.ds = ctx.es = kUserSs;
        // The VCPU has a single guest frame, so each call overwrites the one before, and
        // references returned earlier see the new contents.
        GuestSwitchStack& f = *MonState.Vcpu[VCPU].pGuestFrame;
        Plat::MakeTrapFrame(&f, vector, error, ctx);
        return f;
    }

    struct Dispatched {
        Outcome how;
        u32 resume;
    };
    Dispatched Dispatch(GuestSwitchStack* f)
    {
        // A dispatch that ends in a restart or an abort does not return here, and resume then
        // keeps ~0, which a test can tell from a real resume code.
        u32 resume = ~0u;
        Outcome o = Run([&] { resume = Plat::DispatchTrapFrame(f); });
        return {o, resume};
    }

    // Puts back what one dispatch leaves for the next: the recorded calls, the pending event, the
    // requests to the host, and RIP, which emulation moves on.
    void Reset()
    {
        g_EmulationCalls[VCPU] = {};
        Cpu().PendingEvent = EVENT_NONE;
        R().rip = kRip;
        requests.clear();
    }
};

// What the guest handler of each vector does with an exception of ring-3
// code that the monitor cannot resolve otherwise.
struct Expectation {
    enum Kind { Reflect, Emulate, Nothing, Abort } kind;
    u32 value;                 // vector reflected or emulation reason
    // Compared as a whole with the abort message, arguments included; empty for the other kinds.
    std::string abort;
};

Expectation ExpectedFor(u32 vector)
{
    switch (vector) {
    case VEC_DE: return {Expectation::Reflect, VEC_DE, ""};
    case VEC_DB: return {Expectation::Emulate, EMULATE_REASON_INT1, ""};
    case VEC_BP: return {Expectation::Emulate, EMULATE_REASON_BP, ""};
    case VEC_BR: return {Expectation::Reflect, VEC_BR, ""};
    case VEC_UD: return {Expectation::Reflect, VEC_UD, ""};
    case VEC_NM: return {Expectation::Nothing, 0, ""};   // the guest's FPU state is made current
    case VEC_DF: return {Expectation::Abort, 0, "PANIC@25.9"};
    case VEC_TS:
    case VEC_XM: return {Expectation::Emulate, EMULATE_REASON_TS_XM, ""};
    case VEC_NP:
    case VEC_SS: return {Expectation::Emulate, EMULATE_REASON_NP_SS, ""};
    case VEC_GP: return {Expectation::Emulate, EMULATE_REASON_GP, ""};
    // Paging off and no guest memory at CR2: the access is emulated.
    case VEC_PF: return {Expectation::Emulate, EMULATE_REASON_PF_PROTECTED, ""};
    case VEC_MF: return {Expectation::Reflect, VEC_MF, ""};
    case 24: return {Expectation::Nothing, 0, ""};
    case 25: return {Expectation::Emulate, EMULATE_REASON_VECTOR25, ""};
    default: return {Expectation::Abort, 0, "PANIC@25.7(" + std::to_string(vector) + ")"};
    }
}

TEST_F(GuestExceptions, EveryVectorGoesToItsHandler)
{
    // The counters installed below are locals of this test, so the pointers to them must not stay
    // in the global set once it ends.
    Saved<PerfCounterSet> perf(g_PerfCounters);
    PerfCounter ud{}, gp{}, pf{};
    PerfVcpu(VCPU).pExceptUd = &ud;
    PerfVcpu(VCPU).pExceptGp = &gp;
    PerfVcpu(VCPU).pExceptPf = &pf;
    Plat::CurrentCpu().cr[2] = 0x8000000;   // beyond the guest's 64 MB
    // The byte before RIP is 0x90, not 0xCC, so #BP is taken for the two-byte INT 3 and backs up
    // to 66 90, a two-byte NOP. The other emulated vectors find the single 0x90 at RIP.
    GuestBytes(kRip - 2, {0x66, 0x90, 0x90});   // what is emulated, at RIP and backed up over two bytes
    for (u32 vector = 0; vector < EXCEPTION_VECTORS; vector++) {
        SCOPED_TRACE(vector);
        Reset();
        GuestSwitchStack& f = Frame(vector);
        Dispatched d = Dispatch(&f);
        const Expectation want = ExpectedFor(vector);
        const EmulationCalls& c = Calls();
        switch (want.kind) {
        // Delivery leaves through a restart instead of returning, so there is no resume code to
        // check in this case.
        case Expectation::Reflect:
            EXPECT_TRUE(d.how.restarted);
            EXPECT_EQ(c.bDeliverException, 1u);
            EXPECT_EQ(c.uDeliverVector, want.value);
            EXPECT_EQ(c.uEmulateCount, 0u);
            break;
        case Expectation::Emulate:
            EXPECT_FALSE(d.how.restarted);
            EXPECT_EQ(d.resume, (u32)RESUME_PREPARE_START_GUEST);
            EXPECT_EQ(c.uEmulateCount, 1u);
            EXPECT_EQ(c.uEmulateReason, want.value);
            EXPECT_EQ(c.uDeliverCount, 0u);
            break;
        case Expectation::Nothing:
            EXPECT_EQ(d.resume, (u32)RESUME_PREPARE_START_GUEST);
            EXPECT_EQ(c.uEmulateCount + c.uDeliverCount, 0u);
            break;
        case Expectation::Abort:
            EXPECT_TRUE(d.how.aborted);
            EXPECT_EQ(d.how.abortMessage, want.abort);
            break;
        }
        // The #NM handler makes the guest's FPU state current. Were the mark left set, a later #NM
        // would be reflected, as the end of this test shows.
        g_FpuGuestStateLoaded[VCPU] = 0;
    }
    // Each of #UD, #GP and #PF is counted on its own.
    EXPECT_EQ(ud.uValue, 1u);
    EXPECT_EQ(gp.uValue, 1u);
    EXPECT_EQ(pf.uValue, 1u);
    // With the guest's FPU state already current the #NM is the guest's own.
    Reset();
    g_FpuGuestStateLoaded[VCPU] = 1;
    GuestSwitchStack& f = Frame(VEC_NM);
    Dispatch(&f);
    EXPECT_EQ(Calls().uDeliverVector, (u32)VEC_NM);
}

TEST_F(GuestExceptions, TheFrameIsTracedAndItsRegistersReachTheGuest)
{
    // The guest has IF set, while the frame below has it clear and carries IOPL and TF. The merge
    // keeps the guest's 0x200 and takes CF and TF from the frame, which makes 0x303 with the fixed
    // bit 1.
    R().rflags = 0x202;
    GuestSwitchStack& f = Frame(24, 0, 0x401234, 0x2 | RFLAGS_TF | RFLAGS_CF | RFLAGS_IOPL_MASK);
    // Changed from the 0x7000 that Frame stores, to show that RSP is read from the frame at
    // dispatch.
    f.Rsp = 0x6FF0;
    EXPECT_EQ(Dispatch(&f).resume, (u32)RESUME_PREPARE_START_GUEST);
    EXPECT_EQ(R().rip, 0x401234u);
    EXPECT_EQ(R().rsp, 0x6FF0u);
    // The guest takes the arithmetic flags and the single step, not the
    // frame's IOPL or IF; direct execution loses TF.
    EXPECT_EQ(R().rflags, 0x200u | 0x2 | RFLAGS_CF | RFLAGS_TF);
    EXPECT_EQ(f.Eflags & RFLAGS_TF, 0u);

    // The #GP is traced before the instruction it has emulated.
    GuestBytes(kRip, {0x90});
    GuestSwitchStack& gp = Frame(VEC_GP, 0x10);
    Dispatch(&gp);
    const EventTraceRing& ring = MonState.EventTrace[VCPU];
    // uCount runs on past the size of the ring and is reduced only for indexing; the newest record
    // is at uCount - 1, and the #GP record comes one before the NOP's.
    EXPECT_EQ(ring.aRecords[(ring.uCount - 1) % EVENT_TRACE_RECORDS].pfnFormat, &DcInstrTraceFormat);
    const EventTraceRecord& r = ring.aRecords[(ring.uCount - 2) % EVENT_TRACE_RECORDS];
    EXPECT_EQ(r.pfnFormat, &GuestExceptionTraceFormat);
    // The vector sits in the low byte with the error code above it: 0x10 << 8 | 0xD is 0x100D.
    EXPECT_EQ(r.uArg1, 0x100Du);
    EXPECT_EQ(r.uArg2, kRip);
}

TEST_F(GuestExceptions, TrappingInstructionsAreBackedUpOverAndEmulated)
{
    struct Case {
        const char* name;
        DcTest::Mode mode;
        u32 vector;
        u64 rip;
        u8 before;                 // the guest byte before the linear RIP
        // With the translator active a breakpoint backs up by one byte whatever stands before it.
        // The byte 0x03, otherwise read as the end of CD 03, still takes 0x2001 to 0x2000 and not
        // to 0x1FFF.
        bool translator;
        u64 wantRip;
    } const cases[] = {
        {"INT3", DcTest::Mode::Prot32, VEC_BP, 0x2001, 0xCC, false, 0x2000},
        {"INT 3", DcTest::Mode::Prot32, VEC_BP, 0x2002, 0x03, false, 0x2000},
        {"INT3 under the translator", DcTest::Mode::Prot32, VEC_BP, 0x2001, 0x03, true, 0x2000},
        {"ICEBP", DcTest::Mode::Prot32, VEC_DB, 0x2001, 0xF1, false, 0x2000},
        {"INT 1", DcTest::Mode::Prot32, VEC_DB, 0x2002, 0x01, false, 0x2000},
        {"EIP wraps, the upper half stays", DcTest::Mode::Prot32, VEC_BP, 0x100000000, 0xCC, false, 0x1FFFFFFFF},
        {"64-bit RIP", DcTest::Mode::Long64, VEC_BP, 0x100000000, 0xCC, false, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // The preceding case may have left long-mode paging on, so every case starts from paging
        // off and turns it on again only for 64-bit mode.
        UsePaging(Paging::Off);
        env.SetMode(c.mode);
        if (c.mode == DcTest::Mode::Long64)
            UsePaging(Paging::Long);
        env.SetCpl(3);
        env.SetSegment(SEG_CS, kUserCs, 0x10000);
        MonState.Vcpu[VCPU].bReActive = c.translator;
        // Outside 64-bit mode the CS base of 0x10000 is added and the sum cut to 32 bits. RIP
        // 0x100000000 has EIP 0, so its breakpoint byte lies at 0xFFFF, and the wanted RIP
        // 0x1FFFFFFFF leads to the same address. In 64-bit mode the base plays no part.
        const u64 linear = c.mode == DcTest::Mode::Long64 ? c.rip - 1 : (u32)(0x10000 + (u32)c.rip - 1);
        GuestBytes(linear, {c.before});
        GuestSwitchStack& f = Frame(c.vector, 0, c.rip);
        Dispatch(&f);
        const u64 wantLinear = c.mode == DcTest::Mode::Long64 ? c.wantRip : (u32)(0x10000 + (u32)c.wantRip);
        // The decoder's address is checked instead of RIP, because RIP can have moved on once the
        // instruction has been emulated.
        EXPECT_EQ(g_DcContext[VCPU].Instr.uAddress, wantLinear) << "the instruction emulated";
        EXPECT_EQ(Calls().uEmulateReason, c.vector == VEC_BP ? (u32)EMULATE_REASON_BP : (u32)EMULATE_REASON_INT1);
    }
}

TEST_F(GuestExceptions, ADebugTrapOfTheGuestsSingleStepIsReflected)
{
    // 0xF1 is the ICEBP opcode, which would cause a back-up if TF were clear in the frame. With TF
    // set, the trap counts as the guest's single step and the byte must be ignored.
    GuestBytes(kRip - 1, {0xF1});
    GuestSwitchStack& f = Frame(VEC_DB, 0, kRip, 0x202 | RFLAGS_TF);
    Dispatched d = Dispatch(&f);
    EXPECT_TRUE(d.how.restarted);
    EXPECT_EQ(Calls().uDeliverVector, (u32)VEC_DB);
    // Bit 14, 0x4000, is BS; the remaining 0xFF0 are bits that read as ones in DR6.
    EXPECT_EQ(R().dr6, 0x4FF0u) << "BS";
    EXPECT_EQ(R().rip, kRip) << "not backed up";
    EXPECT_EQ(Calls().uEmulateCount, 0u);
}

// The direct delivery through a trap gate: FastSysctlTest.
TEST_F(GuestExceptions, Int80OfAFamily9GuestTakesTheFastSystemCall)
{
    MonState.Param.iOsType = 0x902;
    MonState.Vcpu[VCPU].SregMod.uModelNo = 2;
    GuestBytes(kRip, {0xCD, 0x80});
    struct Case {
        const char* name;
        // A selector error code with bit 1 set refers to the IDT, and the gate number starts at
        // bit 3: 0x402 is gate 0x80, 0x412 is gate 0x82.
        u32 error;
        u16 cs;
    } const cases[] = {
        {"INT 0x80 from ring 3", 0x402, kUserCs},
        {"another gate", 0x412, kUserCs},
        {"from ring 0", 0x402, 0x8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // Reset leaves the register cache alone, so without this the flags set by one case would
        // carry over into the next.
        Cpu().RegCache.uFlags = 0;
        GuestSwitchStack& f = Frame(VEC_GP, c.error);
        // Frame builds a ring-3 frame, so the ring-0 case has to replace the selector afterwards.
        f.Cs = c.cs;
        Dispatch(&f);
        // Emulated, the INT meets no IDT here: its delivery ends in a triple
        // fault and RIP stays at the INT. The fast path finds no trap gate
        // either and leaves it to the emulator from the INT's first byte.
        EXPECT_EQ(R().rip, kRip);
        EXPECT_EQ(Calls().uEmulateCount, 1u);
    }
    Cpu().RegCache.uFlags = 0;
}

TEST_F(GuestExceptions, GuestPageFaults)
{
    // A legacy-paging guest whose page directory lies outside guest
    // memory: its entries read all ones, a 4 MB page with reserved bits set
    // under CR4.PSE, so the shadow fill reports the guest's own #PF.
    InitGuestPteReservedMasks();
    InitGuestPagingModeLegacy();
    ShadowFillInit();
    VcpuPagingState& paging = MonState.PagingCache.Vcpu[VCPU];
    // The current root is about to point at a local table. The copy lets the whole paging state be
    // put back before that table goes out of scope.
    const VcpuPagingState savedPaging = paging;
    ShadowTable root{};
    root.uLevel = 2;
    root.uGuestAddr = 0xFFFFF000;
    root.uFlags = SHADOW_NO_HANDLER | SHADOW_ROOT;
    root.pMode = paging.pMode = &GuestPagingModeLegacy;
    root.pModeInfo = paging.pModeInfo = &g_GuestPagingModeInfo[GUEST_PAGING_LEGACY];
    paging.pCurrentRoot = &root;
    R().cr0 |= GUEST_CR0_PG;
    R().cr4 = GUEST_CR4_PSE;
    R().cr3 = root.uGuestAddr;
    Plat::CurrentCpu().cr[2] = 0x5123;
    GuestSwitchStack& f = Frame(VEC_PF, 0x7);
    Dispatched d = Dispatch(&f);
    EXPECT_TRUE(d.how.restarted);
    EXPECT_EQ(Calls().uDeliverVector, (u32)VEC_PF);
    // The hardware reported 0x7: present, write and user. The guest must see 0xF, with the
    // reserved-bit flag 0x8 added from the walk of its own tables.
    EXPECT_EQ(Calls().uDeliverErrorCode, 0xFu) << "a user write, present, reserved bit";
    EXPECT_EQ(R().cr2, 0x5123u);
    EXPECT_EQ(Cpu().uFaultAddress, 0x5123u);
    // Restored here and not at the end, because the abort cases below are meant to run with guest
    // paging off.
    paging = savedPaging;
    R().cr0 &= ~GUEST_CR0_PG;
    R().cr4 = 0;

    // The first address is just past 32 bits. In the second case error 0xD is present, user and
    // reserved bit (1 + 4 + 8), which is fatal here because the processor itself reports the
    // reserved bit, unlike above, where the guest's tables supplied it.
    struct Case {
        u64 cr2;
        u32 error;
        const char* abort;
    } const aborts[] = {
        {0x100000000, 0x4, "PANIC@25.8(100000000)"},
        {0x5000, 0xD, "PANIC@38.4(5000,d)"},
    };
    for (const Case& c : aborts) {
        Plat::CurrentCpu().cr[2] = c.cr2;
        GuestSwitchStack& pf = Frame(VEC_PF, c.error);
        EXPECT_EQ(Dispatch(&pf).how.abortMessage, c.abort);
    }
}

TEST_F(GuestExceptions, UndefinedOpcodesOfTranslatedCodeAreReflectedOnlyWhenTheTranslatorSaysSo)
{
    MonState.Vcpu[VCPU].bReActive = 1;
    // Zeroed, the context does not ask for reflection, so the first #UD is neither delivered nor
    // restarted. Setting uUdReflect is the one change before the second.
    ReContext ctx{};
    g_ReTranslator.pCurContext = &ctx;
    GuestSwitchStack& f = Frame(VEC_UD);
    EXPECT_FALSE(Dispatch(&f).how.restarted);
    EXPECT_EQ(Calls().uDeliverCount, 0u);
    ctx.uUdReflect = RE_UD_REFLECT;
    // Frame builds the trap afresh in the same guest frame that f refers to, so the second
    // dispatch does not start from what the first left behind.
    f = Frame(VEC_UD);
    EXPECT_TRUE(Dispatch(&f).how.restarted);
    EXPECT_EQ(Calls().uDeliverVector, (u32)VEC_UD);
    // The context is a local, so the global pointer to it has to go before the test returns.
    g_ReTranslator.pCurContext = nullptr;
}

// A fault of the entry vector (its LSS or far JMP on the guest's frame) is
// the guest's business: it resumes from the frame the vector was to load,
// and its instruction is emulated.
TEST_F(GuestExceptions, AFaultInTheEntryVectorEmulatesFromTheGuestsFrame)
{
    // The vector's copy begins with the frame: ESP, SS, EIP, CS.
    alignas(8) u8 copy[64] = {};
    // The values are packed without padding: ESP at 0, SS at 4, EIP at 6 and CS at 10, twelve
    // bytes in all. They are copied bytewise because EIP is not aligned.
    const u32 esp = 0x6FE0, eip = (u32)kRip;
    const u16 ss = kUserSs, cs = kUserCs;
    std::memcpy(copy, &esp, 4);
    std::memcpy(copy + 4, &ss, 2);
    std::memcpy(copy + 6, &eip, 4);
    std::memcpy(copy + 10, &cs, 2);
    Saved<u8*> stubs{g_ReTranslator.m_pSysSegStubs};
    Saved<u64> mask{g_ReTranslator.m_uStubsMask};
    g_ReTranslator.m_uStubsMask = ~0ull;
    ReStubTableInit();   // the copies' length
    g_ReTranslator.m_pSysSegStubs = copy;
    GuestBytes(kRip, {0x90});
    for (u32 vector : {VEC_GP, VEC_SS, VEC_NP, VEC_PF}) {
        SCOPED_TRACE(vector);
        Reset();
        // RIP 0x14 belongs to the vector's code, not to the guest. The stub selector 0xFFC3 set
        // below marks it so, and the guest's own RIP and RSP must come from the copy.
        GuestSwitchStack& f = Frame(vector, 0, 0x14);
        f.Cs = 0xFFC3;
        Dispatched d = Dispatch(&f);
        EXPECT_FALSE(d.how.aborted) << d.how.abortMessage;
        EXPECT_EQ(R().rip, kRip + 1) << "the NOP at the frame's EIP was emulated";
        EXPECT_EQ(R().rsp, esp);
        EXPECT_EQ(Calls().uEmulateCount, 1u);
        EXPECT_EQ(Calls().uEmulateReason, (u32)EMULATE_REASON_RE_RECOVERY);
        EXPECT_EQ(Calls().uDeliverCount, 0u) << "the vector's fault is not the guest's";
    }
}

TEST(ExceptionTables, SysenterFaultsAreTakenWhereTheHostCannotRunSysenter)
{
    const CPU_FEATURES_INFO saved = MonState.CpuFeatures;
    const u32 savedMode = MonState.Param.uSysenterMode;
    struct Case {
        u32 mode, vendor, leaf1Edx;
        // True where #UD gets a handler of its own. That takes mode 1 and either an AMD processor,
        // even one that reports SYSENTER in bit 11 of leaf 1 EDX, or an Intel one that does not
        // report it.
        bool own;
    } const cases[] = {
        {0, CPU_VENDOR_AMD, 0, false},
        {1, CPU_VENDOR_AMD, 1u << 11, true},
        {1, CPU_VENDOR_INTEL, 0, true},
        {1, CPU_VENDOR_INTEL, 1u << 11, false},
    };
    for (const Case& c : cases) {
        MonState.Param.uSysenterMode = c.mode;
        MonState.CpuFeatures.uVendorCode = c.vendor;
        MonState.CpuFeatures.uLeaf1Edx = c.leaf1Edx;
        EXPECT_EQ(HandleException_Init(), 1u);
        // The slot of #DE serves as the reference for the common handler, so a difference between
        // the two means #UD has a separate one.
        EXPECT_EQ(ProcessGuestExceptionTable[VEC_UD] != ProcessGuestExceptionTable[VEC_DE], c.own);
    }
    MonState.CpuFeatures = saved;
    MonState.Param.uSysenterMode = savedMode;
    // Init fills a global table from these settings, so restoring the settings alone would leave
    // the table of the last case in place.
    HandleException_Init();
}

// --- monitor exceptions ------------------------------------------------------------

// Monitor code at a real address: the #GP handler reads the instruction.
u8 g_MonitorCode[2] = {0xCF, 0x90};

// Monitor code is recognised by the selector in the frame, and a fault in it either resumes
// through the recovery record or aborts. Arm prepares that record, and the tests read the outcome
// from the frame, the record and the abort message.
class MonitorExceptions : public GuestEvents {
protected:
    // Returned by value, as this frame is the test's own and not the VCPU's guest frame; the
    // handler's changes to it, such as a new RIP, can be read back after the dispatch.
    GuestSwitchStack Frame(u32 vector, u32 error = 0)
    {
        Plat::TrapContext ctx;
        ctx.rip = (u64)(uintptr_t)g_MonitorCode;
        ctx.rsp = 0x1000;
        ctx.cs = MON_CODE_SELECTOR;
        GuestSwitchStack f;
        Plat::MakeTrapFrame(&f, vector, error, ctx);
        // A recognisable value, looked for later in the register context saved at the fault.
        f.uEax = 0xAA;
        return f;
    }
    VCPU_MONITOR_STATE& Vs() { return MonState.Vcpu[VCPU]; }
    GuardedAccessRecovery& Rec() { return Vs().GuardedRecovery; }
    std::string At() { return Hex16((u64)(uintptr_t)g_MonitorCode); }

    // Sets up the state of a guarded access in progress. The resume address is never executed,
    // only compared with the frame's RIP, and any marker other than GUARDED_ACCESS_MARKER leaves
    // the access unprotected.
    void Arm(u32 marker)
    {
        Rec() = {};
        // No exception has this number, so a vector found here afterwards was written by the
        // handler.
        Rec().uVector = 0xFFFFFFFF;
        Rec().uResumeRip = 0x5A5A;
        Rec().uMarker = marker;
    }

    void SetUp() override
    {
        GuestEvents::SetUp();
        savedMapped_ = MonLayout.MappedMads;
        savedUnmapped_ = MonLayout.UnmappedMads;
        // The abort of a fault in the monitor's area looks up its MADs.
        ListInit(&MonLayout.MappedMads);
        ListInit(&MonLayout.UnmappedMads);
    }

    void TearDown() override
    {
        // The zones are global, and one left in place would still claim its addresses in later
        // tests.
        MonLayout.Zone[0] = {};
        MonLayout.MappedMads = savedMapped_;
        MonLayout.UnmappedMads = savedUnmapped_;
        GuestEvents::TearDown();
    }

private:
    ListLink savedMapped_{}, savedUnmapped_{};
};

TEST_F(MonitorExceptions, AGuardedAccessFaultResumesAtTheRecoveryExit)
{
    Plat::CurrentCpu().cr[2] = 0x7000DEAD;
    Arm(GUARDED_ACCESS_MARKER);
    GuestSwitchStack f = Frame(VEC_PF, 0x2);
    EXPECT_FALSE(Run([&] { Plat::DispatchTrapFrame(&f); }).aborted);
    EXPECT_EQ(f.Rip, 0x5A5Au);
    EXPECT_EQ(Rec().uVector, 14u);
    EXPECT_EQ(Rec().uErrorCode, 2u);
    // The record works once: the marker and the resume address are cleared as it is used, so a
    // second fault would need a newly armed one.
    EXPECT_EQ(Rec().uMarker, 0u);
    EXPECT_EQ(Rec().uResumeRip, 0u);
    // A handled exception takes itself off the nesting count and the frame chain, which an aborted
    // one does not.
    EXPECT_EQ(Vs().uMonExceptionDepth, 0u);
    EXPECT_EQ(Vs().uMonFrameChain, 0u);
    const WorldSwitchCtx& ctx = MonStateShare[VCPU].MonCtx;
    EXPECT_EQ(ctx.uSaved, 1u);
    EXPECT_EQ(ctx.uRax, 0xAAu);
    EXPECT_EQ(ctx.uRip, (u64)(uintptr_t)g_MonitorCode);
    EXPECT_EQ(MonStateShare[VCPU].uMonCtxVector, 14u);
    const EventTraceRing& ring = MonState.EventTrace[VCPU];
    // Packed like the guest's record, 0x2 << 8 | 0xE.
    EXPECT_EQ(ring.aRecords[(ring.uCount - 1) % EVENT_TRACE_RECORDS].uArg1, 0x20Eu);
}

TEST_F(MonitorExceptions, OtherPageFaultsAbort)
{
    const u64 address = 0x7000DEAD;
    Plat::CurrentCpu().cr[2] = address;
    struct Case {
        const char* name;
        u32 marker;
        // One bit for each VCPU that owns the zone; 0 leaves it without an owner.
        u64 zoneMask;
        std::string abort;
    } const cases[] = {
        // Paging off and no guest memory there: status 3.
        {"guarded without the marker", 0, 0, "PANIC@25.17(" + Hex16(address) + ", 3)"},
        {"in the monitor's own area", GUARDED_ACCESS_MARKER, 1u << VCPU,
         "PANIC@25.14(0x" + Hex16(address) + ",0x0000000000000002,0x" + At() + ",0x0000000070000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm(c.marker);
        // The zone covers 1 MB from 0x70000000, so the faulting address, at offset 0xDEAD, lies
        // inside it in both cases. The owner mask and the marker decide which abort follows: an
        // owned zone is fatal even with a valid marker.
        MonLayout.Zone[0] = {0x70000000, 0x100000, c.zoneMask};
        GuestSwitchStack f = Frame(VEC_PF, 0x2);
        EXPECT_EQ(Run([&] { Plat::DispatchTrapFrame(&f); }).abortMessage, c.abort);
        // An abort does not unwind the nesting count, so the test must do so before the next
        // dispatch.
        Vs().uMonExceptionDepth = 0;
    }
    // Another VCPU's area is no concern of this one; without a guarded
    // access the fault is fatal all the same.
    Rec() = {};
    // The empty recovery record gives 25.15, whereas the armed record without its marker gave
    // 25.17 above.
    MonLayout.Zone[0] = {0x70000000, 0x100000, 1u << (VCPU + 1)};
    GuestSwitchStack f = Frame(VEC_PF, 0x2);
    EXPECT_EQ(Run([&] { Plat::DispatchTrapFrame(&f); }).abortMessage,
              "PANIC@25.15(0x" + Hex16(address) + ",0x0000000000000002,0x" + At() + ",0x0000000070000000)");
}

TEST_F(MonitorExceptions, AFourthNestedExceptionAborts)
{
    Plat::CurrentCpu().cr[2] = 0x1234;
    Arm(GUARDED_ACCESS_MARKER);
    // The limit is tested on entry: a depth of 2 lets the third exception through and returns to
    // 2, while a depth of 3 aborts the fourth.
    Vs().uMonExceptionDepth = 2;   // a third is still handled
    GuestSwitchStack f = Frame(VEC_PF, 0x2);
    EXPECT_FALSE(Run([&] { Plat::DispatchTrapFrame(&f); }).aborted);
    EXPECT_EQ(Vs().uMonExceptionDepth, 2u);

    Arm(GUARDED_ACCESS_MARKER);
    Rec().uVector = VEC_GP;        // what the outer exception recorded
    Vs().uMonExceptionDepth = 3;
    // The report must show this recorded address and not the 0x1234 in CR2, together with the
    // outer vector 0xd and the depth 0x3.
    Cpu().uFaultAddress = 0xF00;
    f = Frame(VEC_PF, 0x2);
    Outcome o = Run([&] { Plat::DispatchTrapFrame(&f); });
    EXPECT_EQ(o.abortMessage, "PANIC@26.1(0xe, 0x2, 0x" + At() + ", 0x0000000000000f00, 0xd, 0x3)");
}

TEST_F(MonitorExceptions, TheOtherVectorsAbortWithTheirReport)
{
    const u64 at = (u64)(uintptr_t)g_MonitorCode;
    // The #DE report prints the address cut to 32 bits and the #UD report prints all of it, both
    // without leading zeros, so Hex16 does not fit either.
    char at32[16], at64[24];
    snprintf(at32, sizeof at32, "%x", (u32)at);
    snprintf(at64, sizeof at64, "%llx", (unsigned long long)at);
    const std::string zero = "0x" + Hex16(0);
    struct Case {
        u32 vector, error;
        std::string abort;
    } const cases[] = {
        {VEC_DE, 0, std::string("PANIC@25.11(0x") + at32 + ",0x0)"},
        {VEC_UD, 0, std::string("PANIC@25.41(0x") + at64 + ",0x0)"},
        {VEC_DF, 0, "PANIC@25.18"},
        {VEC_GP, 0x28, "PANIC@25.12(0x" + Hex16(0x28) + ",0x" + At() + "," + zero + ")"},
        {VEC_BP, 0, "PANIC@25.10(3," + zero + ",0x" + At() + "," + zero + ")"},
        {0x40, 0, "PANIC@25.10(64," + zero + ",0x" + At() + "," + zero + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vector);
        LogCapture log;
        GuestSwitchStack f = Frame(c.vector, c.error);
        EXPECT_EQ(Run([&] { Plat::DispatchTrapFrame(&f); }).abortMessage, c.abort);
        // The first byte of g_MonitorCode, 0xCF, is IRETD. The #GP handler reads it and adds a
        // line about the selector the instruction was to load.
        if (c.vector == VEC_GP) {
            EXPECT_TRUE(log.Contains("iretd fault: g.cs=0x0(descr=0x0000000000000000)")) << log.Text();
        }
        // Six aborts follow one another here, and without the reset the fourth would meet the
        // nesting limit and report 26.1 instead.
        Vs().uMonExceptionDepth = 0;
    }
    // A #DB the debugger does not take is a guest data breakpoint's.
    GuestSwitchStack f = Frame(VEC_DB);
    EXPECT_FALSE(Run([&] { Plat::DispatchTrapFrame(&f); }).aborted);
}

TEST_F(MonitorExceptions, RealFaultsOfMonitorCodeReachTheDispatch)
{
    // A page without access rights makes the store raise a real fault, so this test covers the
    // path from the processor to the dispatch that the synthetic frames skip.
    void* hole = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
    // The store is volatile, as otherwise the compiler could drop a write whose result nobody
    // reads.
    Outcome o = Run([&] { *static_cast<volatile u32*>(hole) = 1; });
    // No host answers the symbol request here: the echoed request bytes may
    // or may not read as a name, by where the code was linked.
    EXPECT_EQ(o.abortMessage.substr(0, 11), "PANIC@25.15");
    EXPECT_NE(o.abortMessage.find("(0x" + Hex16((u64)(uintptr_t)hole)), std::string::npos);
    munmap(hole, PAGE_SIZE);
    // The breakpoint below is a second exception in the same test and should start from depth 0.
    Vs().uMonExceptionDepth = 0;

    // The monitor debugger's breakpoint instruction, with no debugger.
    o = Run([] { HwBreakpoint(); });
    EXPECT_EQ(o.abortMessage.substr(0, 15), "PANIC@25.10(3,0");
}

// --- host interrupts -------------------------------------------------------------

class HostInterrupts : public GuestEvents {
protected:
    static constexpr u32 kIpiVector = 0xE1;
    void SetUp() override
    {
        GuestEvents::SetUp();
        TestHost::Hypmon().uIpiVector = kIpiVector;
    }
    // The handler, the pending kinds and the exit flag are global, so they are cleared before the
    // base class takes its own state down.
    void TearDown() override
    {
        Plat::SetInterruptHandler(nullptr);
        TestHost::Hypmon().Vcpu[VCPU].uPendingIpiKinds = 0;
        g_abSvmIntrExit[VCPU] = 0;
        GuestEvents::TearDown();
    }
    // Counts the requests that hand this vector back to the host; the vector travels in the length
    // field.
    u32 Redirected(u32 vector)
    {
        u32 n = 0;
        for (const HostRequest& r : requests)
            n += r.reason == HOST_RET_IRQ_REDIRECT && r.command == APP_CMD_IRQ_REDIRECT && r.length == vector;
        return n;
    }
};

TEST_F(HostInterrupts, AHostInterruptPostedToTheVcpuGoesBackToTheHost)
{
    Plat::SetInterruptHandler(Plat::MonitorInterruptHandler);
    // With interrupts off the posted vector stays pending, which makes the moment of arrival
    // certain: it comes in when they are enabled, before the next check.
    HwIrqDisable();
    ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x31));
    EXPECT_TRUE(requests.empty()) << "not while interrupts are disabled";
    HwIrqEnable();
    EXPECT_EQ(Redirected(0x31), 1u);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(HwIrqEnabled());
    EXPECT_EQ(MonState.Vcpu[VCPU].uMonFrameChain, 0u);
    EXPECT_EQ(MonState.EventTrace[VCPU].uCount, 0u) << "monitor code was interrupted";
}

TEST_F(HostInterrupts, TheIpiVectorIsTheMonitorsOnlyWhileAnIpiIsPending)
{
    Plat::SetInterruptHandler(Plat::MonitorInterruptHandler);
    HwIrqDisable();
    Plat::PostInterrupt(Plat::CurrentCpuId(), kIpiVector);
    HwIrqEnable();
    EXPECT_EQ(Redirected(kIpiVector), 1u);

    requests.clear();
    // The same vector arrives again, now with a pending kind recorded. The monitor takes it as its
    // own, clears the kind and the exit flag, and sends nothing to the host.
    TestHost::Hypmon().Vcpu[VCPU].uPendingIpiKinds = MON_IPI_KICK;
    g_abSvmIntrExit[VCPU] = 1;
    HwIrqDisable();
    Plat::PostInterrupt(Plat::CurrentCpuId(), kIpiVector);
    HwIrqEnable();
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(TestHost::Hypmon().Vcpu[VCPU].uPendingIpiKinds, 0u);
    EXPECT_EQ(g_abSvmIntrExit[VCPU], 0u);
}

TEST_F(HostInterrupts, AnInterruptOfGuestCodeRestartsTheGuestThroughTheRunLoop)
{
    Plat::TrapContext ctx;
    ctx.rip = 0x401234;
    ctx.rsp = 0x6000;
    ctx.cs = kUserCs;
    ctx.ss = kUserSs;
    GuestSwitchStack& f = *MonState.Vcpu[VCPU].pGuestFrame;
    Plat::MakeTrapFrame(&f, 0x31, 0, ctx);
    // The frame is dispatched directly, since a posted interrupt would arrive in monitor code and
    // not in the guest code this test needs.
    EXPECT_EQ(Plat::DispatchInterruptFrame(&f), (u32)INTERRUPT_RESUME_PREPARE_START_GUEST);
    EXPECT_EQ(Redirected(0x31), 1u);
    EXPECT_EQ(R().rip, 0x401234u);
    EXPECT_EQ(R().rsp, 0x6000u);
    // Index 0 holds the newest record because the trace is empty when the test begins.
    const EventTraceRecord& r = MonState.EventTrace[VCPU].aRecords[0];
    EXPECT_EQ(r.pfnFormat, &HwInterruptTraceFormat);
    EXPECT_EQ(r.uArg1, 0x31u);
    EXPECT_EQ(r.uArg2, 0x401234u);

    // Interrupted in the system-segment stub: back through the short path.
    ctx.cs = 0xFFC3;
    Plat::MakeTrapFrame(&f, 0x31, 0, ctx);
    // Only the selector differs from the first dispatch, so it alone selects the short way back.
    EXPECT_EQ(Plat::DispatchInterruptFrame(&f), (u32)INTERRUPT_RESUME_FAST_RESTART);
}

TEST(ExceptionTraces, FormattersPrintTheirRecords)
{
    LogCapture log;
    // The shift binds tighter than the OR, so this passes 0x100D, and the formatter has to split
    // it into vector 0x0d and error 0x0010.
    GuestExceptionTraceFormat(0xD | 0x10 << 8, 0x401000);
    GuestPfTraceFormat(0x5123, 0x401000);
    HwInterruptTraceFormat(0x31, 0x401000);
    MonitorExceptionTraceFormat(0xE | 0x2 << 8, 0x1234);
    // The whole text is compared, so field widths, prefixes and line ends matter as much as the
    // values.
    EXPECT_EQ(log.Text(),
              "SD: VM-exit: exception 0x0d (err=0x0010) eip=0x0000000000401000\n"
              "SD: #PF: cr2=0x0000000000005123, eip=0x0000000000401000\n"
              "SD: VM-exit: HW interrupt 0x31 occured while 0x0000000000401000\n"
              "Monitor Exception 0x000000000000000e at address 0x0000000000001234 err 0x0000000000000002\n");
}

} // namespace
