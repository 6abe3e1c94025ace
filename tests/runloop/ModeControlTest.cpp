// Guest CPU mode control: the mode CheckMode computes from the requests, the
// segment model and monitor GDT it chooses for it, and its aborts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Core/Vcpu/ModeControl.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Hw.h"
#include "runloop/RunLoopVcpu.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCacheState.h"

using namespace Mon;

namespace RunLoopTest {

namespace {

constexpr uint64_t kShadowSlotEs = 0x1FFA;

uint32_t Dpl(uint64_t d) { return (uint32_t)(d >> 45) & 3; }

class ModeControl : public RunLoopVcpu {};

TEST(CpuModeNames, FourteenNamesForTheSixteenCodes)
{
    const char* expected[16] = {"PM0", "PM1", "PM2", "PM3", "RM",  "V86", "?",   "?",
                                "CM0", "CM1", "CM2", "CM3", "LM0", "LM1", "LM2", "LM3"};
    for (u32 mode = 0; mode < 16; mode++)
        EXPECT_STREQ(CpuModeName(mode), expected[mode]) << mode;
}

// Setting CR0.PE takes a real-mode guest to PM0: segment model 4, monitor
// GDT 0, the null segments represented by shadow slots at the compressed
// ring, and the switch traced.
TEST_F(ModeControl, SettingCr0PeMovesRealModeToPm0)
{
    EXPECT_EQ(Vs().uGuestCodeExecMode, (u32)CPU_MODE_RM);
    EnterProtectedMode(0);
    CheckModeAfter(MODE_CHECK_RECOMPUTE);

    EXPECT_STREQ(CpuModeName(Vs().uGuestCodeExecMode & CPU_MODE_MASK), "PM0");
    EXPECT_EQ(Vs().SregMod.uModelNo, (u32)SEG_MODEL_PROTECTED);
    EXPECT_EQ(Vs().uMonGdtIndex, 1u) << "the first table pair, made for CPL 0";
    EXPECT_EQ(Vs().uModeCheckReq, 0u);
    // DS runs natively with its own selector; the null ES and FS go to
    // shadow slots (the null model's DPL 3 stays), selected at ring 1.
    EXPECT_EQ(Vs().SregMod.uNativeMask, 1u << SEG_DS);
    EXPECT_EQ(Vs().SregMod.uEmulateMask,
              (1u << SEG_ES) | (1u << SEG_FS) | (1u << SEG_CS) | (1u << SEG_SS) | (1u << SEG_GS));
    EXPECT_EQ(Frame().uDs, 0x10u);
    EXPECT_EQ(Frame().uEs, 0xFFD1u);
    EXPECT_EQ(Frame().uFs, 0xFFF1u);
    EXPECT_EQ(Dpl(MonGdt(0)[kShadowSlotEs]), 3u);

    const EventTraceRecord& trace = LastTrace();
    EXPECT_EQ(trace.pfnFormat, ModeChangeTraceFormat);
    EXPECT_EQ(trace.uArg1, 0u);
    EXPECT_EQ(trace.uArg2, (u64)SEG_MODEL_PROTECTED | 1u << 5);
    LogCapture log;
    trace.pfnFormat(trace.uArg1, trace.uArg2);
    EXPECT_TRUE(log.Contains("SD: Mode changed. SegModel 0->4, bAnalyze=0->0, DT=0->1 ")) << log.Text();
}

// A CPL above 0 gets a monitor GDT of its own.
TEST_F(ModeControl, EachCplAboveZeroHasItsOwnMonitorGdt)
{
    for (u32 cpl : {1u, 2u}) {
        SCOPED_TRACE(cpl);
        ResetToRealMode();
        EnterProtectedMode(cpl);
        CheckModeAfter(MODE_CHECK_RECOMPUTE);
        EXPECT_EQ(Vs().uGuestCodeExecMode, cpl);
        EXPECT_EQ(Vs().uMonGdtIndex, cpl);
        EXPECT_EQ(monContext.Gdtr.uBase, (u64)(uintptr_t)MonGdt(cpl)) << "the switch's GDTR follows";
        EXPECT_EQ(Dpl(MonGdt(cpl)[kShadowSlotEs]), cpl) << "the shadow slots move to the new GDT";
    }
}

// A segment load that leaves CPL and mode as they were only clears its
// request.
TEST_F(ModeControl, ACompareRequestWithoutChangeOnlyClearsItself)
{
    EnterProtectedMode(0);
    CheckModeAfter(MODE_CHECK_RECOMPUTE);
    const u64 traced = MonState.EventTrace[VCPU].uCount;
    CheckModeAfter(MODE_CHECK_COMPARE);
    EXPECT_EQ(Vs().uModeCheckReq, 0u);
    EXPECT_EQ(MonState.EventTrace[VCPU].uCount, traced) << "no mode change";
    EXPECT_EQ(Vs().uGuestCodeExecMode, (u32)CPU_MODE_PM0);
}

TEST_F(ModeControl, GuestsOfOsType0xBxxRunProtectedModeEmulated)
{
    MonState.Param.iOsType = 0xB07;
    EnterProtectedMode(0);
    CheckModeAfter(MODE_CHECK_RECOMPUTE);
    EXPECT_EQ(Vs().SregMod.uModelNo, (u32)SEG_MODEL_EMULATED);
    EXPECT_EQ(Vs().uMonGdtIndex, 0u);
}

// A native GDT selector among the monitor's own descriptors cannot run
// natively.
TEST_F(ModeControl, ANativeSelectorAt0xFF60OrAboveForcesModelZero)
{
    EnterProtectedMode(0);
    env.SetSegment(SEG_DS, 0xFF68, 0);
    CheckModeAfter(MODE_CHECK_RECOMPUTE);
    EXPECT_EQ(Vs().SregMod.uModelNo, (u32)SEG_MODEL_EMULATED);
}

// With ring compression every guest ring runs at ring 3.
TEST_F(ModeControl, RingCompressionGivesShadowSlotsDpl3)
{
    MonState.Param.uReRingComp = 1;
    EnterProtectedMode(0);
    CheckModeAfter(MODE_CHECK_RECOMPUTE);
    EXPECT_EQ(Dpl(MonGdt(0)[kShadowSlotEs]), 3u);
    EXPECT_EQ(Frame().uEs, 0xFFD3u);
}

// With ring compression and the translator, a switch between guest CPL 3
// and CPL 0 moves the processor and the world switch to the user view of
// the monitor's tables and back to the kernel view.
TEST_F(ModeControl, RingCompressionSwitchesTheRootBetweenCpl3AndCpl0)
{
    MonState.Param.uReRingComp = 1;
    MonState.Param.bReEnable = 1;
    R().cr0 |= GUEST_CR0_PG;
    PagingActivateVcpuRoot();
    const u64* pair = MonState.PagingCache.Vcpu[VCPU].auRootPair;
    const u64 kernelRoot = pair[0], userRoot = pair[1];
    ASSERT_NE(kernelRoot, userRoot);

    EnterProtectedMode(0);
    CheckModeAfter(MODE_CHECK_RECOMPUTE);
    EXPECT_EQ(HwReadCr(3), kernelRoot);
    for (u32 cpl : {3u, 0u, 3u, 0u}) {
        SCOPED_TRACE(cpl);
        EnterProtectedMode(cpl);
        CheckModeAfter(MODE_CHECK_RECOMPUTE);
        const u64 root = cpl == 3 ? userRoot : kernelRoot;
        EXPECT_EQ(HwReadCr(3), root);
        EXPECT_EQ(monContext.uCr3, root) << "the world switch loads the same root";
        EXPECT_NE(monContext.uFlags & SWITCHER_FLAG_CR3_SET, 0u);
    }
}

// "kernel.vtx_switch" is read once at init, where guests of OS family 10
// take 1 as 2; a mode switch reads no settings.
TEST_F(ModeControl, TheVtxSwitchSettingIsReadOnceAtInit)
{
    Saved<SystemFlagsStore> flags{g_SystemFlags};
    Saved<u32> stored{g_VtxSwitch};
    Saved<i32> osType{MonState.Param.iOsType};
    const struct {
        const char* settings;
        i32 osType;
        u32 value;
    } cases[] = {
        {"", 0x800, 2},
        {"kernel.vtx_switch=0", 0x800, 0},
        {"kernel.vtx_switch=1", 0x800, 1},
        {"kernel.vtx_switch=1", 0xA05, 2},
        {"kernel.vtx_switch=0", 0xA05, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.settings << " type " << std::hex << c.osType);
        SystemFlagsSet(c.settings, (u32)std::strlen(c.settings));
        MonState.Param.iOsType = c.osType;
        VtxReadSwitchSetting();
        EXPECT_EQ(g_VtxSwitch, c.value);
    }

    const char* settings = "kernel.vtx_switch=2";
    SystemFlagsSet(settings, (u32)std::strlen(settings));
    LogCapture log;
    for (u32 cpl : {0u, 3u, 0u}) {
        EnterProtectedMode(cpl);
        CheckModeAfter(MODE_CHECK_RECOMPUTE);
        EXPECT_EQ(Vs().uGuestCodeExecMode, cpl);
    }
    EXPECT_FALSE(log.Contains("vtx_switch")) << log.Text();
}

TEST_F(ModeControl, Virtual8086ModeIsEmulated)
{
    EnterProtectedMode(0);
    CheckModeAfter(MODE_CHECK_RECOMPUTE);
    R().rflags |= RFLAGS_VM;
    CheckModeAfter(MODE_CHECK_RECOMPUTE);
    EXPECT_EQ(Vs().uGuestCodeExecMode, EXEC_MODE_V86);
    EXPECT_STREQ(CpuModeName(Vs().uGuestCodeExecMode & CPU_MODE_MASK), "V86");
    EXPECT_EQ(Vs().SregMod.uModelNo, (u32)SEG_MODEL_V86);
    EXPECT_TRUE(Frame().Eflags & RFLAGS_VM) << "entered from PM0";
}

// Impossible transitions abort with the old mode.
TEST_F(ModeControl, ImpossibleTransitionsAbort)
{
    struct Case {
        const char* name;
        u32 oldMode;
        DcTest::Mode mode;
        const char* message;
    } cases[] = {
        {"real mode from PM1", 1, DcTest::Mode::Real, "PANIC@31.3(1)"},
        {"V86 from PM3", 3, DcTest::Mode::V86, "PANIC@31.2(3)"},
        {"64-bit code", 0, DcTest::Mode::Long64, "PANIC@31.4"},
        {"a stored mode of 6", 6, DcTest::Mode::Prot32, "PANIC@31.5(6,0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.SetMode(c.mode);
        Vs().uGuestCodeExecMode = c.oldMode;
        EventTest::Outcome out = Run([&] { CheckModeAfter(MODE_CHECK_RECOMPUTE); });
        EXPECT_TRUE(out.aborted);
        EXPECT_EQ(out.abortMessage, c.message);
    }
}

// A suspend in progress leaves 64-bit code alone, the requests standing.
TEST_F(ModeControl, SixtyFourBitCodeWaitsWhileASuspendIsInProgress)
{
    alignas(8) static uint8_t async[0x12000];
    std::memset(async, 0, sizeof async);
    auto* pAsync = &g_MonBufPtrs.pAsync;
    void* saved = *pAsync;
    *pAsync = async;
    *reinterpret_cast<u64*>(async + ASYNC_EVENT_WORD_OFFSET) = ASYNC_EVENT_SUSPEND;
    env.SetMode(DcTest::Mode::Long64);
    EventTest::Outcome out = Run([&] { CheckModeAfter(MODE_CHECK_RECOMPUTE); });
    *pAsync = saved;
    EXPECT_FALSE(out.aborted) << out.abortMessage;
    EXPECT_EQ(Vs().uModeCheckReq, (u32)MODE_CHECK_RECOMPUTE);
    EXPECT_EQ(Vs().uGuestCodeExecMode, (u32)CPU_MODE_RM);
}

// SmartApp admission 4: CPL-3 code runs natively until 1000 counted
// events have used up the budget; then admission is unconditional until a
// check in real mode restores the budget.
TEST_F(ModeControl, SmartAppBudgetRunsOutAfterAThousandEvents)
{
    MonState.Param.uSmartAppAccel = 4;
    EnterProtectedMode(3);
    Vs().uSmartAppBudget = SMART_APP_BUDGET;
    // 16-bit code on a 16-bit stack, CS not conforming, a DS of RPL 0:
    // admission costs the budget and says no.
    Share().aSegRegDescrs[SEG_CS].Descr64[0] &= ~DESCR_DB_BIT;
    Share().aSegRegDescrs[SEG_SS].Descr64[0] &= ~DESCR_DB_BIT;
    Share().aSegRegSels[SEG_DS] = 0x10;

    Vs().uSmartAppCounter = 0;
    EXPECT_EQ(SmartAppAdmit(), 0u);
    EXPECT_EQ(Vs().uSmartAppBudget, SMART_APP_BUDGET - 1);
    Vs().uSmartAppCounter = 1000;
    EXPECT_EQ(SmartAppAdmit(), 1u);
    EXPECT_EQ(Vs().uSmartAppBudget, 0u);
    Vs().uSmartAppCounter = 0;
    EXPECT_EQ(SmartAppAdmit(), 1u) << "without a budget, admitted";

    ResetToRealMode();
    EXPECT_EQ(Vs().uSmartAppBudget, SMART_APP_BUDGET);
}

} // namespace

} // namespace RunLoopTest
