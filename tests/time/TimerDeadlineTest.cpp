// Timer deadlines: how long a VCPU may stay away before virtual time owes
// the guest its first timer, for the preemption timer and for halts, with
// the catch-up and budget rules, the guest-progress floors, the per-VCPU
// cache and the bound taken when no consistent snapshot can be read.
#include <gtest/gtest.h>

#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/TscState.h"
#include "Core/Time/TimerDeadline.h"
#include "time/GuestTimeFixture.h"

namespace {

using Mon::MonState;

class TimerDeadline : public GuestTimeFixture {
protected:
    // The first timer `remaining` ahead in virtual time, `behind` of system
    // time not yet accounted.
    void Arrange(uint64_t remaining, uint64_t behind)
    {
        Start(t, remaining);
        Timers().LastSysTime = Now() - behind;
        Timers().MinTimerIntDelayUsec = 51;
        Timers().uHaltMicrosecIgnore = 500;
    }
    uint64_t Preempt(uint32_t vcpu = 0) { return Mon::TimerNextDeadline(vcpu, Now()); }
    uint64_t Halt(uint32_t vcpu = 0) { return Mon::HaltSleepDeadline(vcpu, Now()); }

    TestTimer t;
};

TEST_F(TimerDeadline, CatchUpAndBudgetRules)
{
    struct Case {
        const char* what;
        uint32_t rateMode, rate, backlog;
        uint64_t behind, remaining;
        uint64_t preempt, halt;
    } cases[] = {
        {"nothing owed", 0, 1, 0, 200, 1000, 800, 800},
        {"already due", 0, 1, 0, 1500, 1000, 1, 1},
        {"backlog without catch-up", 0, 3, 5000, 200, 1000, 800, 800},
        {"catch-up reaches it first", 2, 3, 5000, 100, 1000, 234, 234},
        {"catch-up capped by the backlog", 2, 3, 300, 200, 1000, 500, 700},
        {"catch-up until the backlog is paid", 2, 3, 600, 100, 1000, 434, 434},
        {"catch-up already there", 2, 3, 5000, 400, 1000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartGuestTime(2);
        Init(t, "T");
        Arrange(c.remaining, c.behind);
        Timers().uRateMode = c.rateMode;
        Timers().uRate = c.rate;
        Timers().RemainingTime = c.backlog;
        EXPECT_EQ(Preempt(), c.preempt);
        EXPECT_EQ(Halt(), c.halt);
        TearDown();
    }
}

// The catch-up would reach the timer, but this window's budget is nearly
// spent: the deadline is the end of the window at the latest.
TEST_F(TimerDeadline, SpentBudgetWaitsForTheNextWindow)
{
    StartGuestTime(2, "kernel.time.rate_mode=2;kernel.time.rate=3");
    Init(t, "T");
    Advance(100000 - Now() % 100000 + 99900);
    Arrange(1000, 400);
    Timers().RemainingTime = 5000;
    Timers().BudgetWindowStart = Now() - 50000;
    Timers().uBudgetUsed = 299700;
    EXPECT_EQ(Preempt(), 100u);
    Timers().uBudgetUsed = 299000;
    EXPECT_EQ(Preempt(), 1u);
    // With the small-step cap on, the preemption timer ignores the backlog;
    // a halt with the other VCPU halted too does not.
    Timers().bLimitTimePeriod = 1;
    EXPECT_EQ(Preempt(), 600u);
    MonState.Emulate.Cpu[1].uDebugFlags = Mon::DEBUG_FLAGS_HALT;
    EXPECT_EQ(Halt(), 1u);
    MonState.Emulate.Cpu[1].uDebugFlags = 0;
}

TEST_F(TimerDeadline, CachedUntilTheFirstTimerChanges)
{
    StartGuestTime(2);
    Init(t, "T");
    Arrange(1000, 200);
    EXPECT_EQ(Preempt(), 800u);
    Advance(100);
    EXPECT_EQ(Preempt(), 700u);
    // A change the cache does not see...
    Timers().RemainingTime = 50;
    Timers().uRateMode = 2;
    Timers().uRate = 3;
    EXPECT_EQ(Preempt(), 700u);
    // ...until the first timer changes: 300 behind, 50 of backlog.
    Start(t, 900);
    EXPECT_EQ(Preempt(), 550u);
    // Nothing behind: nothing to cache.
    Timers().LastSysTime = Now();
    Timers().RemainingTime = 0;
    EXPECT_EQ(Preempt(), 900u);
    EXPECT_EQ(Timers().Vcpu[0].PreemptDeadline.uHeadExpiry, 0u);
}

// Virtual time waits for guest work after a timer interrupt, so a deadline
// below the owed work is raised to it.
TEST_F(TimerDeadline, GuestProgressFloors)
{
    StartGuestTime(2);
    Init(t, "T");
    Arrange(230, 200);
    EXPECT_EQ(Preempt(), 30u);
    EXPECT_EQ(Halt(), 30u);

    Timers().DisableTimeUpdate = 0b10;
    EXPECT_EQ(Preempt(), 51u);
    EXPECT_EQ(Timers().Vcpu[0].PreemptDeadline.uHeadExpiry, 0u);
    EXPECT_EQ(Halt(), 501u);
    Timers().DisableTimeUpdate = 0;

    // The head timer's VCPU owes 100 us of guest work: the VCPU itself may
    // stay that long, another one only the floor.
    t.t.Vcpu = 0;
    t.t.NextTimePoint = MonState.Tsc.Vcpu[0].u64GuestSysTimeTicks + 100 * kTicksPerUsec;
    EXPECT_EQ(Preempt(0), 101u);
    EXPECT_EQ(Preempt(1), 51u);
    EXPECT_EQ(Halt(1), 501u);
}

TEST_F(TimerDeadline, HaltFloorAppliesOnlyWithSeveralVcpus)
{
    StartGuestTime(1, "kernel.hlt_spin_limit=500");
    Init(t, "T");
    Start(t, 500);
    Timers().LastSysTime = Now() - 200;
    Timers().MinTimerIntDelayUsec = 51;
    Timers().DisableTimeUpdate = 1;
    EXPECT_EQ(Mon::HaltSleepDeadline(0, Now()), 300u);
    EXPECT_EQ(Mon::TimerNextDeadline(0, Now()), 300u);
}

// An update in progress on another VCPU: no snapshot holds, and the result
// is bounded by the shortest period and the floor.
TEST_F(TimerDeadline, NoConsistentSnapshotGivesTheConservativeBound)
{
    StartGuestTime(2);
    Init(t, "T");
    Arrange(1000, 200);
    Timers().uUpdateSeq = 1;
    Timers().MinTimer = 300;
    EXPECT_EQ(Preempt(), 300u);
    EXPECT_EQ(Timers().Vcpu[0].PreemptDeadline.uHeadExpiry, 0u);
    Timers().MinTimer = 20;
    EXPECT_EQ(Halt(), 501u);
    Timers().uUpdateSeq = 2;
    EXPECT_EQ(Preempt(), 800u);
}

} // namespace
