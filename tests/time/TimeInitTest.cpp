// The time start-up: every time setting with its default and its effect,
// and the state it leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/VirtTime.h"
#include "Core/Time/Watchdog.h"
#include "support/LogCapture.h"
#include "support/SimClockFixture.h"
#include "Core/Time/Tsc.h"

namespace {

using Mon::MonState;

class TimeInit : public SimClockFixture {
protected:
    // Prepares the inputs, then runs the start-up once. The settings, the OS type and the CPU
    // features must be in place before VirtTimeInit, which derives its state from them.
    void Init(uint32_t vcpus, const char* settings, uint32_t powerEdx = 0, int32_t osType = 0)
    {
        StartTime(vcpus);
        MonState.Param.iOsType = osType;
        Mon::SystemFlagsSet(settings, static_cast<uint32_t>(std::strlen(settings)));
        MonState.CpuFeatures.uPowerEdx = powerEdx;
        // Lets only bit 0x100 of uPowerEdx through, so the value 0x0FF in the last test has no
        // effective bit left.
        MonState.CpuFeatures.Masks.uPowerEdxMask = 0x100;
        // A nonzero sequence makes it visible that the start-up resets it; the defaults test
        // expects 0.
        for (uint32_t v = 0; v < vcpus; v++)
            hyp.Vcpu[v].uSequence = 6;
        Mon::VirtTimeInit();
    }

    // The CPU features are global and Init overwrites them, so they are put back before the base
    // fixture is torn down.
    void TearDown() override
    {
        MonState.CpuFeatures = savedCpu;
        SimClockFixture::TearDown();
    }

    // Copied when the fixture is constructed, which is before any Init changes the features.
    const Mon::CPU_FEATURES_INFO savedCpu = MonState.CpuFeatures;

    Mon::SystemTimersState& Timers() { return MonState.SystemTimers; }
};

TEST_F(TimeInit, DefaultsWithSeveralVcpus)
{
    Init(2, "");
    Mon::SystemTimersState& s = Timers();
    Mon::TimerThreadState& tt = Mon::g_TimerThread;
    EXPECT_EQ(tt.uPeriod, 976u);
    EXPECT_EQ(tt.uThreshold, 8000u);
    EXPECT_EQ(tt.uLowResPeriod, 30000u);
    EXPECT_EQ(tt.LowResHold, 60000u);
    EXPECT_EQ(MonState.Tsc.uRdtscMode, 1u);
    // The default delay is 100000 ticks, converted to whole microseconds with 1 added.
    EXPECT_EQ(s.MinTimerIntDelayUsec, 100000 / kTicksPerUsec + 1);
    // Without kernel.hlt_spin_limit the halt limit takes the value of the interrupt delay.
    EXPECT_EQ(s.uHaltMicrosecIgnore, s.MinTimerIntDelayUsec);
    EXPECT_EQ(s.bWatchdogEnabled, 1u);
    EXPECT_EQ(s.uWatchdogTimeout, 50000u);
    EXPECT_EQ(s.uWatchdogStartTimeout, 15000u);
    EXPECT_EQ(MonState.Param.bEnableAsyncPMTimer, 1u);
    EXPECT_EQ(MonState.Param.bSyncTsc, 1u);
    EXPECT_EQ(MonState.Tsc.bInvariantTsc, 0u);
    EXPECT_EQ(MonState.Tsc.InvTscMaxDiffTicks, 1000000 * kTicksPerUsec);
    EXPECT_EQ(s.uUpdatePeriod, 1000u);
    EXPECT_EQ(s.uRateMode, 1u);
    EXPECT_EQ(s.uRate, 2u);
    EXPECT_EQ(s.uBacklogLimit, 300000u);
    EXPECT_EQ(s.bCoalescing, 1u);
    EXPECT_EQ(s.bLimitTimePeriod, 0u);

    EXPECT_TRUE(Mon::ListIsEmpty(&s.TimerList));
    // With no timer queued the shortest period is the largest 64-bit value, so any real period is
    // below it.
    EXPECT_EQ(s.MinTimer, ~0ull);
    EXPECT_EQ(s.uMinTimerDelta, 0xFFFFFFFFu);
    EXPECT_EQ(s.uMinTimerCoefficient, 8u);
    EXPECT_GT(Mon::SpinLockValue(&s.TimersLock), 0);
    EXPECT_EQ(hyp.uTimeLimit, 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(hyp.Vcpu[1].uSequence, 0u);
    EXPECT_EQ(MonState.Tsc.VcpuRdtscOffDpc[1].uArgument, 1u);
    EXPECT_EQ(MonState.Tsc.TscRebaseDpc.pfnRoutine, &Mon::RebaseTscOffsets);
    EXPECT_EQ(std::string(s.WatchdogStartTimer.name), "WatchdogStartTimer");
    // The VCPU number is appended to the name and is also the timer's argument, so each VCPU has a
    // watchdog timer of its own.
    EXPECT_EQ(std::string(s.Vcpu[1].WatchdogTimer.name), "WatchdogTimer1");
    EXPECT_EQ(s.Vcpu[1].WatchdogTimer.uArgument, 1u);
    EXPECT_EQ(s.Vcpu[1].WatchdogTimer.InitCounter, 50000u);
}

TEST_F(TimeInit, SettingsAndTheirEffects)
{
    LogCapture log;
    Init(2,
         "kernel.timer_thread.threshold=5000;kernel.timer_thread.low_res_period=20000;kernel.rdtsc_mode=0;"
         "kernel.async_pmtimer=1;kernel.timer.int_delay=409600;kernel.hlt_spin_limit=500;"
         "kernel.watchdog.timeout=70000;kernel.watchdogstart.timeout=9000;kernel.sync_tsc=0;"
         "kernel.inv_tsc.max_diff=0;kernel.time.update_period=2000;kernel.time.rate_mode=2;kernel.time.rate=5;"
         "kernel.time.backlog_rate_limit=5;kernel.time.coalescing.enabled=0;kernel.watchdog.enable=0");
    Mon::SystemTimersState& s = Timers();
    EXPECT_EQ(Mon::g_TimerThread.uThreshold, 5000u);
    EXPECT_EQ(Mon::g_TimerThread.uLowResPeriod, 20000u);
    EXPECT_EQ(MonState.Tsc.uRdtscMode, 0u);
    // The settings ask for the asynchronous PM timer, but rdtsc_mode=0 overrides that and the log
    // line gives the reason.
    EXPECT_EQ(MonState.Param.bEnableAsyncPMTimer, 0u);
    EXPECT_TRUE(log.Contains("Switch off asynchronous PM-timer because native RDTSC is disabled."));
    // 409600 ticks come to 200 whole microseconds, and the added 1 gives 201.
    EXPECT_EQ(s.MinTimerIntDelayUsec, 201u);
    EXPECT_EQ(s.uHaltMicrosecIgnore, 500u);
    EXPECT_EQ(s.bWatchdogEnabled, 0u);
    // The timeouts are taken from the settings even though the watchdog itself is disabled.
    EXPECT_EQ(s.uWatchdogTimeout, 70000u);
    EXPECT_EQ(s.uWatchdogStartTimeout, 9000u);
    EXPECT_EQ(MonState.Param.bSyncTsc, 0u);
    // Only a backwards TSC re-bases the offsets.
    EXPECT_EQ(MonState.Tsc.InvTscMaxDiffTicks, ~0ull);
    EXPECT_EQ(s.uUpdatePeriod, 2000u);
    EXPECT_EQ(s.uRateMode, 2u);
    EXPECT_EQ(s.uRate, 5u);
    // The setting counts in units of 100000: 5 becomes 500000.
    EXPECT_EQ(s.uBacklogLimit, 500000u);
    EXPECT_EQ(s.bCoalescing, 0u);
    // With the watchdog disabled its start timer is never initialised, so the name stays empty.
    EXPECT_EQ(s.WatchdogStartTimer.name[0], '\0');
}

TEST_F(TimeInit, OneVcpuHasNoWatchdogAndNoSynchronisedTsc)
{
    // Both features are requested explicitly, so the zeros below come from the VCPU count and not
    // from a default.
    Init(1, "kernel.watchdog.enable=1;kernel.sync_tsc=1");
    EXPECT_EQ(Timers().bWatchdogEnabled, 0u);
    // A null function shows that the timer was not initialised at all, not merely left unstarted.
    EXPECT_EQ(Timers().WatchdogStartTimer.TimerFunc, nullptr);
    EXPECT_EQ(Timers().Vcpu[0].WatchdogTimer.TimerFunc, nullptr);
    EXPECT_EQ(MonState.Param.bSyncTsc, 0u);
}

// With an invariant TSC a normal update waits for a due timer only.
TEST_F(TimeInit, InvariantTscAndTheSmallStepFamilies)
{
    // The first row has the masked bit 0x100 and gets the invariant TSC. The second sets every bit
    // below it and does not. The remaining rows keep that bit clear and vary the OS type, which
    // decides the small-step limit.
    struct Case {
        uint32_t powerEdx;
        int32_t osType;
        uint32_t invariant, updatePeriod, limit;
    } cases[] = {
        {0x100, 0x0100, 1, 0xFFFFFFFF, 0},
        {0x0FF, 0x0900, 0, 1000, 1},
        {0x000, 0x0F05, 0, 1000, 1},
        {0x000, 0x0A00, 0, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osType);
        Init(1, "", c.powerEdx, c.osType);
        EXPECT_EQ(MonState.Tsc.bInvariantTsc, c.invariant);
        EXPECT_EQ(Timers().uUpdatePeriod, c.updatePeriod);
        EXPECT_EQ(Timers().bLimitTimePeriod, c.limit);
        // Undoes this case before the next Init. The framework calls TearDown once more after the
        // test, so it has to stand being repeated.
        TearDown();
    }
}

} // namespace
