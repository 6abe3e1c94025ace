// The period the monitor chooses for the host timer thread: 976 us while a
// short virtual timer is queued, the low-resolution period once none has
// been for the hold time, and the wake-up that makes the host take a
// shorter period at once.
#include <gtest/gtest.h>

#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/Watchdog.h"
#include "Core/Time/VirtTime.h"
#include "Platform.h"
#include "Vanderpool/Vmcs.h"
#include "support/SimClockFixture.h"
#include "support/TestHost.h"

namespace {

using Mon::MonState;

uint32_t NoWork(uint64_t, uint64_t) { return 0; }

class TimerResolution : public SimClockFixture {
protected:
    void SetUp() override
    {
        StartTime(1);
        Mon::InitTimer(&shortTimer, NoWork, 0, 0, "Short");
        Mon::InitTimer(&longTimer, NoWork, 0, 0, "Long");
    }

    Mon::TimerThreadState& State() { return Mon::g_TimerThread; }

    void GoLowResolution()
    {
        State().uPeriod = State().uLowResPeriod;
        hyp.uTimerPeriod = State().uLowResPeriod;
    }

    Mon::SysTimer shortTimer, longTimer;
};

// The wake-up itself waits for the VCPU's next time update.
TEST_F(TimerResolution, ShortTimerSwitchesToHighResolutionAndAsksForOneWakeUp)
{
    GoLowResolution();
    Mon::StartTimer(&shortTimer, 1000, Mon::SYSTIMER_PERIODIC);
    EXPECT_EQ(State().uPeriod, 976u);
    EXPECT_EQ(hyp.uTimerPeriod, 976u);
    EXPECT_EQ(State().bWakePending[0], 1u);

    State().bWakePending[0] = 0;
    Mon::StartTimer(&longTimer, 500, 0);   // already at high resolution
    EXPECT_EQ(State().bWakePending[0], 0u);
}

TEST_F(TimerResolution, ShortIsBelowTheThreshold)
{
    struct Case {
        uint64_t period;
        uint32_t expected;
    } cases[] = {{7999, 976}, {8000, 30000}, {100000, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        GoLowResolution();
        Mon::StartTimer(&shortTimer, c.period, 0);
        EXPECT_EQ(hyp.uTimerPeriod, c.expected);
        Mon::StopTimer(&shortTimer);
    }
}

TEST_F(TimerResolution, LowResolutionOnlyAfterTheHoldHasPassed)
{
    Mon::StartTimer(&longTimer, 50000, Mon::SYSTIMER_PERIODIC);
    Mon::StartTimer(&shortTimer, 1000, Mon::SYSTIMER_PERIODIC);

    // The first look without a short timer starts the hold.
    Mon::StopTimer(&shortTimer);
    EXPECT_EQ(MonState.SystemTimers.MinTimer, 50000u);
    uint64_t since = State().LowResSince;
    EXPECT_EQ(since, Now());
    Advance(30000);
    Mon::UpdateTimerResolution(0);
    EXPECT_EQ(State().LowResSince, since);

    // A short timer in between starts it over.
    Mon::StartTimer(&shortTimer, 1000, 0);
    EXPECT_EQ(State().LowResSince, 0u);
    Mon::StopTimer(&shortTimer);
    since = Now();
    EXPECT_EQ(State().LowResSince, since);

    Advance(59999);
    Mon::UpdateTimerResolution(0);
    EXPECT_EQ(hyp.uTimerPeriod, 0u);   // never written: still the high-resolution start
    EXPECT_EQ(State().uPeriod, 976u);
    Advance(1);
    Mon::UpdateTimerResolution(0);
    EXPECT_EQ(State().uPeriod, 30000u);
    EXPECT_EQ(hyp.uTimerPeriod, 30000u);
    EXPECT_EQ(State().LowResSince, since);
    EXPECT_EQ(State().bWakePending[0], 0u);
}

TEST_F(TimerResolution, PreemptionTimerLeavesThePeriodAlone)
{
    GoLowResolution();
    Mon::g_Vtx.uPinControls = Mon::VMX_PIN_PREEMPTION_TIMER;
    Mon::StartTimer(&shortTimer, 1000, 0);
    EXPECT_EQ(MonState.SystemTimers.MinTimer, 1000u);
    EXPECT_EQ(State().uPeriod, 30000u);
    EXPECT_EQ(State().bWakePending[0], 0u);
}

// A failed system-time read is no time at all: it neither starts the hold
// nor ends it.
TEST_F(TimerResolution, SystemTimeErrorNeitherStartsNorEndsTheHold)
{
    Mon::HypmonVcpu& base = hyp.Vcpu[0];
    uint64_t goodBase = base.uBaseTsc;
    base.uBaseTsc = Plat::TscRead() + 1;
    Mon::UpdateTimerResolution(0);
    EXPECT_EQ(State().LowResSince, 0u);

    base.uBaseTsc = goodBase;
    Mon::UpdateTimerResolution(0);
    EXPECT_EQ(State().LowResSince, Now());
    base.uBaseTsc = Plat::TscRead() + 1;
    Mon::UpdateTimerResolution(0);
    EXPECT_EQ(State().uPeriod, 976u);
}

class TimerResolutionSmp : public SimClockFixture {};

TEST_F(TimerResolutionSmp, RequiresTheTimersLockWithSeveralVcpus)
{
    StartTime(2);
    auto r = CatchAbort([] { Mon::UpdateTimerResolution(0); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@52.46");
}

} // namespace
