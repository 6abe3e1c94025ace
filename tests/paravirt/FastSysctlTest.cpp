// Fast system calls and fast monitor calls: the MSR images that point the
// host's SYSENTER at the gates, the gate handlers performing the guest's
// SYSENTER and SYSCALL through the emulator, the fast SYSEXIT and IRETD
// simulations with their exit codes, the patched cells of a restored image,
// the SYSEXIT patterns of SYSCALL hosts, and the fast-call commands.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Core/DescrTab/DescrTab.h"
#include "Core/DescrTab/DescrTabState.h"
#include "Core/Guest/FastMonCall.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/HostCpu.h"
#include "Core/HostMsr.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Cpu-64/Sysctl.h"
#include "Hw.h"
#include "MsrDefs.h"
#include "Re/ReShare.h"
#include "Core/Pool/Lookaside.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;
using DcTest::Bytes;

namespace {

constexpr u32 V = DcTest::VCPU;
constexpr u32 RCX = 1, RDX = 2;
constexpr u64 kGdt = 0x10000;

void UseHost(CpuVendor vendor)
{
    CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    f.uVendorCode = vendor;
    f.uLeaf1Edx = CPUID1_EDX_SEP;
    f.uExtEdx = CPUIDX_EDX_SYSCALL | CPUIDX_EDX_LM;
    f.Masks.uExtEdxMask = f.uExtEdx;
}

class FastSysctlMachine : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UseHost(CPU_VENDOR_INTEL);
        InitSysctlDescriptors();
        MonState.Param.uSysenterMode = 2;
        FastSysctlInit();
        std::memset(g_FastSysPatched, 0, sizeof g_FastSysPatched);
        SetGdt(kGdt, 0xFF);
        PutDescriptor(kGdt, 0x08, 0x00CF9B000000FFFFull);
        PutDescriptor(kGdt, 0x10, 0x00CF93000000FFFFull);
        PutDescriptor(kGdt, 0x18, 0x00CFFB000000FFFFull);
        PutDescriptor(kGdt, 0x20, 0x00CFF3000000FFFFull);
        R().sysenterCs = 0x08;
        R().sysenterEip = 0xC0001000;
        R().sysenterEsp = 0xC0008000;
        R().rflags = 0x202;
        // No mode change waits: the handlers' mode check finds none left
        // by an earlier test.
        MonState.Vcpu[V].uModeCheckReq = 0;
    }
    void TearDown() override
    {
        if (dts_) {
            DescrPageInfoReleaseAll();
            LookasideDestroy(&dts_->ShadowDescrPool);
            LookasideDestroy(&dts_->DescrPageInfoPool);
            LookasideDestroy(&dts_->DescrPageCtxPool);
        }
        g_apDescrTabState[V] = nullptr;
        MonState.Vcpu[V].SregMod = {};
        GuestMachine::TearDown();
    }

    // The monitor's descriptor tables, which the segment-model switches of
    // the simulations change.
    void UseMonitorTables()
    {
        ASSERT_EQ(DescrModelsInit(), 1u);
        dts_.reset(new DESCR_TAB_STATE);
        tables_.assign(MON_DESCR_TABLE_PAIRS * MON_DESCR_TABLE_STRIDE / 8, 0);
        DescrTabInitVcpu(V, dts_.get(), (u8*)tables_.data());
        ASSERT_EQ(MonGdtCreate(0), 1u);
        MonState.Vcpu[V].uMonGdtIndex = 1;
        dts_->pCurMonTables = &dts_->aMonTables[1];
        env.SetSegment(SEG_GS, 0, 0);
        *MonState.Vcpu[V].SregMod.apSelectorSlot[SEG_GS] = 0;
    }

    u16 Sel(u32 seg) { return MonStateShare[V].aSegRegSels[seg]; }
    uint64_t& Gpr(uint32_t n) { return env.Gpr(n); }
    void Code(uint64_t at, const char* hex)
    {
        const auto b = Bytes(hex);
        Poke(at, b.data(), (uint32_t)b.size());
    }
    FastCallWords& Words() { return FastCallWordsOf(V); }

    Saved<CPU_FEATURES_INFO> features_{MonState.CpuFeatures};
    Saved<MonParamData> param_{MonState.Param};
    Saved<FastSysctlState> sysctl_{g_FastSysctl};
    // A filled cell makes any later SYSENTER or SYSEXIT at its address run
    // as another instruction: the cells go back as they were, as does the
    // table FastSysctlInit fills for the host a test chose.
    Saved<SYSCTL_PATCHED[FAST_SYSCTL_CELLS]> cells_{g_FastSysPatched};
    Saved<FastSysctlEntry[FAST_SYSCTL_ENTRIES]> table_{g_FastSysctlTable};
    Saved<MON_STATE_SHARE> share_{MonStateShare[V]};
    Saved<u32> opt_{bReSysctlOpt};
    Saved<VCPU_MONITOR_STATE> vcpuState_{MonState.Vcpu[V]};
    std::unique_ptr<DESCR_TAB_STATE> dts_;
    std::vector<u64> tables_;
};

// A host points its own system-call instruction at the gates, SYSENTER or
// SYSCALL; the translator's optimisation flag picks the gate.
TEST_F(FastSysctlMachine, TheImagesPointSysenterAtTheGates)
{
    const SysctlMsrImages& img = g_FastSysctl.aImages[V];
    EXPECT_EQ(img.uSysenterCs, 0xFF60u);
    EXPECT_EQ(img.uSysenterEip, (u64)(uintptr_t)FastSysctlEntryUni);
    EXPECT_EQ(img.uSysenterEsp + 0x10, GetVcpuMonStackTop(V, 0));
    EXPECT_EQ(g_FastSysctl.bFastModeActive, 1u);
    EXPECT_EQ(Words().uValue, FAST_CALL_IDLE);
    EXPECT_EQ(g_FastSysctlTable[0].uPatchOp1, 0x34);
    EXPECT_EQ(g_FastSysctlTable[2].uPatchOp1, 0x34) << "Intel has no SYSCALL outside 64-bit code";
    EXPECT_EQ(g_FastSysctl.uHostSysctlByte, 0x34);
    EXPECT_EQ(g_FastSysctl.uHostSysctlAttr, 0x25);

    bReSysctlOpt = 1;
    FastSysctlSetupMsrs(1, V);
    EXPECT_EQ(img.uSysenterEip, (u64)(uintptr_t)FastSysctlEntryAlt);

    MonState.Param.uSysenterMode = 0;
    FastSysctlSetupMsrs(1, V);
    EXPECT_EQ(img.uSysenterEip, 0u);
    EXPECT_EQ(g_FastSysctl.bFastModeActive, 0u);

    // A host that takes system calls by SYSCALL: CSTAR at the SYSCALL
    // gates, whose stack is in the shared record.
    MonState.Param.uSysenterMode = 2;
    bReSysctlOpt = 0;
    UseHost(CPU_VENDOR_AMD);
    FastSysctlInit();
    const HOST_MSR_SWITCH& sw = MonState.Vcpu[V].MsrState.Switch;
    EXPECT_EQ(img.uSysenterEip, 0u);
    EXPECT_EQ(sw.uMonCstar, (u64)(uintptr_t)FastSysctlSyscallEntryUni);
    EXPECT_EQ(sw.uMonStar, 0xFFABFF6000000000ull);
    EXPECT_EQ(sw.uMonLstar, 0u);
    EXPECT_EQ(sw.uMonFmask, 0x4200u);
    EXPECT_EQ(MonStateShare[V].uSyscallStack + 8, GetVcpuMonStackTop(V, 0));
    EXPECT_EQ(g_FastSysctl.bFastModeActive, 1u);
    EXPECT_EQ(g_FastSysctlTable[1].uPatchOp1, 0x05);
    ASSERT_NE(g_FastSysctlTable[1].pNotifier, nullptr);
    EXPECT_EQ(g_FastSysctl.uHostSysctlByte, 0x05);
    bReSysctlOpt = 1;
    FastSysctlSetupMsrs(1, V);
    EXPECT_EQ(sw.uMonCstar, (u64)(uintptr_t)FastSysctlSyscallEntryAlt);
    MonState.Param.uSysenterMode = 0;
    FastSysctlSetupMsrs(1, V);
    EXPECT_EQ(sw.uMonCstar, 0u);
    EXPECT_EQ(MonStateShare[V].uSyscallStack, 0u);
}

// SYSENTER at CPL 3 through the gate handler: the guest's own SYSENTER,
// registered for CPL 3. A later SYSCALL at CPL 3 reaches the same gate and
// is performed as the registered SYSENTER without a message; through the
// instruction handler it is warned of and performed as itself.
TEST_F(FastSysctlMachine, GuestSystemCallsReachTheGateHandler)
{
    env.SetCpl(3);
    R().rip = 0x08048000;
    LogCapture log;
    const u32 code = FastSysctlUniHandler(0, V);
    EXPECT_LE(code, 1u);
    EXPECT_EQ(Sel(SEG_CS), 0x08);
    EXPECT_EQ(GetGuestCpl(V), 0u);
    EXPECT_EQ(R().rip, 0xC0001000u);
    EXPECT_EQ(R().rsp & 0xFFFFFFFF, 0xC0008000u);
    EXPECT_EQ(g_FastSysctl.auRegistered[3], 0x34);
    EXPECT_TRUE(log.Contains("SYSENTER is used as sysctl instruction for cpl 3"));

    env.SetCpl(3);
    R().rip = 0x08048010;
    FastSysctlUniHandler(0x08048010, V);
    EXPECT_EQ(R().rip, 0xC0001000u) << "performed as SYSENTER";
    EXPECT_FALSE(log.Contains("registration failed"));

    env.SetCpl(3);
    EXPECT_EQ(FastSysctlCheckRegistered(3, 0x05), 0u);
    EXPECT_TRUE(log.Contains("Warning: SYSCALL (0x05!=0x34) registration failed for cpl=3, it will be emulated"));
}

// A SYSEXIT (fast-call word idle) and a fast IRETD through the Alt gate's
// handler leave for user code with exit code 3 (reloaded FS, DS, ES).
TEST_F(FastSysctlMachine, FastSysexitAndIretdLeaveWithExitCodeThree)
{
    UseMonitorTables();
    MonState.Vcpu[V].SregMod.uModelNo = 4;
    Gpr(RCX) = 0xBFFF0000;
    Gpr(RDX) = 0x08048123;
    EXPECT_EQ(FastSysctlEntryHandler(V), (u32)RESUME_TRANSLATED_FS_DS_ES);
    EXPECT_EQ(Sel(SEG_CS), 0x1B);
    EXPECT_EQ(Sel(SEG_SS), 0x23);
    EXPECT_EQ(R().rip, 0x08048123u);
    EXPECT_EQ(R().rsp & 0xFFFFFFFF, 0xBFFF0000u);

    // IRETD from the kernel to user code.
    env.SetSegment(SEG_CS, 0x08, 0);
    env.SetSegment(SEG_SS, 0x10, 0);
    MonState.Vcpu[V].SregMod.uModelNo = 4;
    const uint32_t frame[5] = {0x08049000, 0x1B, 0x3246, 0xBFFE0000, 0x23};
    Poke(0x7000, frame, sizeof frame);
    Words().uValue = FAST_CALL_IRETD;
    Words().uSavedStack = 0x7000;
    R().rflags = 0x2;
    EXPECT_EQ(FastSysctlEntryHandler(V), (u32)RESUME_TRANSLATED_FS_DS_ES);
    EXPECT_EQ(R().rip, 0x08049000u);
    EXPECT_EQ(R().rsp & 0xFFFFFFFF, 0xBFFE0000u);
    EXPECT_EQ(R().rflags & 0xFFFF, 0x3246u) << "IF and IOPL from the frame, as IRET from CPL 0 loads them";
    EXPECT_EQ(Sel(SEG_CS), 0x1B);
    EXPECT_EQ(Words().uValue, FAST_CALL_IDLE);
}

// A fast IRETD looks the user selectors' shadow descriptors up, so that a
// second one to the same selectors completes too (it used to shadow them
// anew, which stops the monitor once they have shadows).
TEST_F(FastSysctlMachine, FastIretdFindsTheUserShadowsEachTime)
{
    UseMonitorTables();
    for (u16 sel : {0x08, 0x1B, 0x23})
        if (!FindShadowDescriptor(sel))
            ASSERT_NE(MapGuestDescriptor(sel, VEC_GP), nullptr) << sel;
    const uint32_t frame[5] = {0x08049000, 0x1B, 0x3246, 0xBFFE0000, 0x23};
    Poke(0x7000, frame, sizeof frame);
    for (u32 round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        env.SetSegment(SEG_CS, 0x08, 0);
        env.SetSegment(SEG_SS, 0x10, 0);
        MonState.Vcpu[V].SregMod.uModelNo = 4;
        Words() = {FAST_CALL_IRETD, 0x08, 0x10, 0x7000, 4};
        ReShareSetWord(V, RE_GS_STUB_GUEST_IP, 0x1000);
        const u32 code = FastMonCallProcessingIret();
        if (round == 0)
            EXPECT_EQ(code, (u32)RESUME_TRANSLATED_FS_DS_ES);
        EXPECT_EQ(R().rip, 0x08049000u);
        EXPECT_EQ(Sel(SEG_CS), 0x1B);
    }
}

// INT 0x80 from user code through a present 32-bit trap gate of a ring-0
// selector is delivered directly: the ring-0 stack from the TSS, the
// five-word frame, the handler's CS:EIP. An interrupt gate, a gate whose
// selector has RPL 3 and one not present are left to the emulator's INT.
TEST_F(FastSysctlMachine, Int80ThroughATrapGateIsDeliveredDirectly)
{
    UseMonitorTables();
    constexpr uint64_t idt = 0x11000, tss = 0x12000;
    R().idtrBase = idt;
    R().idtrLimit = 0x7FF;
    R().trBase = tss;
    Poke<uint32_t>(tss + 4, 0x9000);        // ESP0
    Poke<uint32_t>(tss + 8, 0x10);          // SS0
    env.SetCpl(3);
    env.SetSegment(SEG_CS, 0x1B, 0);
    env.SetSegment(SEG_SS, 0x23, 0);
    MonState.Vcpu[V].SregMod.uModelNo = 2;
    const struct {
        const char* name;
        uint64_t gate;
        bool direct;
    } cases[] = {
        {"trap gate", 0xC010EF0000083456ull, true},
        {"interrupt gate", 0xC010EE0000083456ull, false},
        {"selector with RPL 3", 0xC010EF00000B3456ull, false},
        {"not present", 0xC0106F0000083456ull, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.SetCpl(3);
        env.SetSegment(SEG_CS, 0x1B, 0);
        env.SetSegment(SEG_SS, 0x23, 0);
        MonState.Vcpu[V].SregMod.uModelNo = 2;
        Poke<uint64_t>(idt + 0x80 * 8, c.gate);
        Code(0x50000, "CD 80");
        R().rip = 0x50002;
        R().rsp = 0xBFFF0000;
        R().rflags = 0x202 | RFLAGS_TF;
        const Raised raised = Catch([&] { FastInt80Simulation(&env.Frame(), 0x80); });
        EXPECT_FALSE(raised.raised);
        if (!c.direct) {
            EXPECT_EQ(R().rip, 0x50000u) << "back at the INT for the emulator";
            continue;
        }
        EXPECT_EQ(R().rip, 0xC0103456u);
        EXPECT_EQ(Sel(SEG_CS), 0x08);
        EXPECT_EQ(R().rsp & 0xFFFFFFFF, 0x9000u - 20);
        EXPECT_EQ(R().rflags & RFLAGS_TF, 0u);
        EXPECT_EQ(R().rflags & RFLAGS_IF, RFLAGS_IF) << "a trap gate leaves IF";
        const uint32_t expected[5] = {0x50002, 0x1B, 0x302, 0xBFFF0000, 0x23};
        for (uint32_t i = 0; i < 5; i++)
            EXPECT_EQ(Peek<uint32_t>(0x9000 - 20 + 4 * i), expected[i]) << i;
    }
}

// Cells a restored image brings: registered for their CPL, performed as the
// guest's own instruction, and written back before the next save.
TEST_F(FastSysctlMachine, PatchedCellsOfARestoredImage)
{
    Code(0x5000, "0F 05");
    g_FastSysPatched[2] = {0x5000, 3, 0x34, 0x05, {}};
    LogCapture log;
    ASSERT_EQ(FastSysctlAfterResume(), 0u);
    EXPECT_TRUE(log.Contains("Instruction SYSENTER (0x5000) patched by SYSCALL"));
    EXPECT_EQ(g_FastSysPatched[0].lin_addr, 0x5000u) << "the cells are filled from the first";
    EXPECT_EQ(g_FastSysctl.iCellCount, 1);
    EXPECT_EQ(g_FastSysctl.auRegistered[3], 0x34);

    // The gate of a SYSCALL at the cell performs SYSENTER.
    env.SetCpl(3);
    R().rip = 0x5002;
    FastSysctlUniHandler(0x5000, V);
    EXPECT_EQ(R().rip, 0xC0001000u);

    ASSERT_EQ(FastSysctlBeforeSuspend(), 0u);
    EXPECT_EQ(Peek<uint8_t>(0x5001), 0x34);
    EXPECT_EQ(g_FastSysPatched[0].lin_addr, 0u);
    EXPECT_EQ(g_FastSysctl.iNextCell, 0);

    // A cell whose instruction its CPL cannot take cancels the resume.
    g_FastSysPatched[0] = {0x6000, 3, 0x05, 0x34, {}};
    EXPECT_EQ(FastSysctlAfterResume(), 1u);
    EXPECT_TRUE(log.Contains("Fatal error: too many patched sysctls (0/4). Cancel resuming"));
}

// A test that ends with a restored cell in place leaves no cell behind: a
// later test's SYSENTER or SYSEXIT at that address would run as another
// instruction.
TEST(FastSysctlCells, NoneOutliveTheTestThatRestoredThem)
{
    struct Restoring : FastSysctlMachine {
        void TestBody() override
        {
            g_FastSysPatched[1] = {0x5000, 3, 0x34, 0x05, {}};
            ASSERT_EQ(FastSysctlAfterResume(), 0u);
            ASSERT_EQ(g_FastSysPatched[0].lin_addr, 0x5000u);
        }
        void Run()
        {
            SetUp();
            TestBody();
            TearDown();
        }
    };
    std::make_unique<Restoring>()->Run();
    for (const SYSCTL_PATCHED& c : g_FastSysPatched)
        EXPECT_EQ(c.lin_addr, 0u);
}

// On a host whose SYSCALL stands in for SYSEXIT: the two known guest
// sequences say where ECX is; any other stays on the slow path.
TEST_F(FastSysctlMachine, SysexitPatternsOfSyscallHosts)
{
    UseHost(CPU_VENDOR_AMD);
    FastSysctlInit();
    const FastSysctlNotifier* n = g_FastSysctlTable[1].pNotifier;
    ASSERT_NE(n, nullptr);
    Code(0x5000, "8B 4C 24 3C 31 ED 8E 64 24 24 8E 6C 24 28 FB 0F 35");
    Code(0x6000, "9D 5A FB 0F 35");
    EXPECT_EQ(n->pCanPatch(0x500F), 1u);
    EXPECT_EQ(g_FastSysctl.iSysexitPattern, 1);
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 1;
    LogCapture log;
    EXPECT_EQ(n->pCanPatch(0x6003), 0u);
    EXPECT_TRUE(log.Contains("Couldn't patch SYSEXIT 0x6003 (it will be emulated by using slow path)"));

    R().rip = 0x5011;
    R().rsp = 0x7000;
    Poke<uint32_t>(0x703C, 0xBFFF1234);
    Gpr(RCX) = 0;
    n->pFixRegs(V);
    EXPECT_EQ(Gpr(RCX), 0xBFFF1234u);
}

// A fast monitor call as a stub makes it: the words stored GS-relative in
// the shared record. The gate hands it to the fast-call processing and
// does not take it for a SYSENTER of the guest's.
TEST_F(FastSysctlMachine, TheGateReadsTheWordsTheStubsStore)
{
    LogCapture log;
    const u64 exitRef = 0x10002345;
    std::memcpy(reinterpret_cast<u8*>(&MonStateShare[V]) + RE_GS_EXIT_REF, &exitRef, sizeof exitRef);
    ReShareSetWord(V, RE_GS_FMC_ESP, 0x6FF0);
    reinterpret_cast<u8*>(&MonStateShare[V])[RE_GS_FMC_COMMAND] = 1;
    env.SetCpl(3);
    EXPECT_EQ(FastSysctlUniHandler(0, V), 0u);
    EXPECT_TRUE(log.Contains("[FastMonCallProcessing] invalid command 1 "));
    EXPECT_EQ(g_FastSysctl.auRegistered[3], 0) << "no SYSENTER was performed";
    EXPECT_EQ(R().rsp & 0xFFFFFFFF, 0x6FF0u);
    EXPECT_EQ(ReShareExitRef(V), FAST_CALL_IDLE);
}

// Fast monitor calls: unknown commands take the full path; a fast IRETD to
// a frame with TF is performed by the emulator, with the single-step
// request; the words are idle again after each.
TEST_F(FastSysctlMachine, FastMonitorCalls)
{
    LogCapture log;
    for (u8 command : {1, 3}) {
        Words() = {0x12345, 0x2B, 0x33, 0x7000, command};
        EXPECT_EQ(FastMonCallProcessing(), 0u);
        EXPECT_EQ(Words().uValue, FAST_CALL_IDLE);
        EXPECT_EQ(R().rsp & 0xFFFFFFFF, 0x7000u) << "the stack pointer the host instruction took";
        EXPECT_EQ(env.Frame().Cs, 0x2Bu);
        EXPECT_EQ(env.Frame().Ss, 0x33u);
    }
    EXPECT_TRUE(log.Contains("[FastMonCallProcessing] invalid command 3 "));
    EXPECT_STREQ(FastMonCallKindName(2), "s->m  Request");
    EXPECT_STREQ(FastMonCallKindName(9), "!unknown!");
    EXPECT_EQ(FastMonCallKindName(5), nullptr);

    const uint32_t frame[3] = {0x2000, 0x08, 0x302};
    Poke(0x7000, frame, sizeof frame);
    Code(0x1000, "CF");
    Words() = {FAST_CALL_IRETD, 0x08, 0x10, 0x7000, 4};
    ReShareSetWord(V, RE_GS_STUB_GUEST_IP, 0x1000);
    R().rflags = 0x302;
    Cpu().uDebugFlags = 0;
    EXPECT_EQ(FastMonCallProcessingIret(), 0u);
    EXPECT_EQ(R().rip, 0x2000u);
    EXPECT_EQ(R().rflags & RFLAGS_TF, RFLAGS_TF);
    EXPECT_NE(Cpu().uDebugFlags & VCPU_REQ_SINGLE_STEP, 0u);
    EXPECT_EQ(Words().uValue, FAST_CALL_IDLE);
}

} // namespace
