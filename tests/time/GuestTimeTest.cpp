// Guest time advance: steps that stop at every expiry, the backlog and its
// catch-up within the window budget, the progress gate after a timer
// interrupt, coalescing, the step caps, the fresh time for devices, and
// the faults mended on the way (the first catch-up of a window, a backlog
// summed past 32 bits, a failed time read, a backlog clear racing an
// update).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/TimerDeadline.h"
#include "Core/Time/Watchdog.h"
#include "Platform.h"
#include "support/LogCapture.h"
#include "time/GuestTimeFixture.h"

namespace {

using Mon::MonState;

class GuestTime : public GuestTimeFixture {};

TEST_F(GuestTime, ForcedUpdateStopsAtTheFirstExpiryAndOwesTheRest)
{
    StartGuestTime(1);
    TestTimer t;
    Init(t, "T");
    Start(t, 300);
    Advance(1000);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
    EXPECT_EQ(Vt(), 300u);
    EXPECT_EQ(Fired(), (std::vector<FiredTimer>{{"T", 300}}));
    EXPECT_EQ(Backlog(), 700u);
    EXPECT_EQ(Timers().LastSysTime, Now());
    EXPECT_EQ(MonState.Tsc.EmGuestTsc, 300 * kTicksPerUsec);
    EXPECT_EQ(advancedCounter.uValue, 300u);
    EXPECT_EQ(backlogCounter.uValue, 700u);
    EXPECT_FALSE(Mon::TimerIsQueued(&t.t));
    EXPECT_EQ(t.t.ExpirationTime, 0u);

    // The update after a forced one is skipped.
    Advance(5000);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Vt(), 300u);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Vt(), 300u + 5000);
}

// Timers due within the slack after the first one fire with it, once
// every running VCPU has been at CPL 3. MinTimer 300 and 49 us of owed
// work make a slack of 250.
TEST_F(GuestTime, CoalescingFiresTheTimersWithinTheSlack)
{
    struct Case {
        bool ring3;
        uint64_t vt;
        std::vector<FiredTimer> fired;
        uint32_t backlog;
    } cases[] = {
        {false, 300, {{"A", 300}}, 700},
        {true, 550, {{"A", 300}, {"B", 320}}, 450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ring3);
        StartGuestTime(1, "kernel.time.coalescing.enabled=1");
        ASSERT_EQ(Timers().MinTimerIntDelayUsec, 49u);
        MonState.FirstSwitchToRing3 = c.ring3 ? 1 : 0;
        TestTimer a, b, late;
        Init(a, "A");
        Init(b, "B");
        Init(late, "Late");
        Start(a, 300, true);
        Start(b, 320);
        Start(late, 2000);
        Advance(1000);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
        EXPECT_EQ(Vt(), c.vt);
        EXPECT_EQ(Fired(), c.fired);
        EXPECT_EQ(Backlog(), c.backlog);
        TearDown();
    }
}

TEST_F(GuestTime, SameExpiryFiresInTheOrderOfStarting)
{
    StartGuestTime(1);
    TestTimer first, second;
    Init(first, "First");
    Init(second, "Second");
    Start(first, 500);
    Start(second, 500);
    Advance(500);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Fired(), (std::vector<FiredTimer>{{"First", 500}, {"Second", 500}}));
}

TEST_F(GuestTime, NormalUpdateWaitsForThePeriodOrADueTimer)
{
    StartGuestTime(1);
    TestTimer t;
    Init(t, "T");
    Start(t, 2500, true);
    struct Step {
        uint64_t advance, vt;
    } steps[] = {{400, 0}, {599, 0}, {1, 1000}, {1500, 2500}, {1000, 3500}};
    for (const Step& s : steps) {
        Advance(s.advance);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
        EXPECT_EQ(Vt(), s.vt) << Now();
    }
    EXPECT_EQ(Fired(), (std::vector<FiredTimer>{{"T", 2500}}));
    EXPECT_EQ(Backlog(), 0u);
}

TEST_F(GuestTime, CatchUpPaysTheBacklogAtTheRateWithinTheWindowBudget)
{
    StartGuestTime(1, "kernel.time.rate_mode=2;kernel.time.rate=3;kernel.time.backlog_rate_limit=3");
    Timers().RemainingTime = 120000;
    EXPECT_EQ(Mon::TimeCatchUpAllowance(1000, Now()), 2000u);
    // A window boundary ahead of the first update, and a small budget.
    Advance(100000 - Now() % 100000);
    Timers().LastSysTime = Now();
    Timers().uBacklogLimit = 5000;
    struct Step {
        uint64_t vtGain;
        uint32_t budgetUsed;
    } steps[] = {{3000, 2000}, {3000, 4000}, {2000, 5000}, {1000, 5000}};
    for (const Step& s : steps) {
        uint64_t vt = Vt();
        Advance(1000);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
        EXPECT_EQ(Vt() - vt, s.vtGain) << Now();
        // The first catch-up of the window counts against its budget too.
        EXPECT_EQ(Timers().uBudgetUsed, s.budgetUsed);
    }
    EXPECT_EQ(Backlog(), 120000u - 5000);
    // The next window has its whole budget again.
    Advance(100000 - Now() % 100000 + 1000 - 1);
    Timers().LastSysTime = Now() - 1000;
    uint64_t vt = Vt();
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Vt() - vt, 3000u);
    EXPECT_EQ(Timers().uBudgetUsed, 2000u);
}

// In rate mode 1 the rate follows the backlog after every update that
// gave more or less than elapsed.
TEST_F(GuestTime, RateFollowsTheBacklog)
{
    StartGuestTime(1, "kernel.time.rate_mode=1");
    TestTimer t;
    Init(t, "T");
    struct Case {
        uint32_t backlog, rate;
    } cases[] = {{99000, 2}, {100000, 3}, {499000, 3}, {500000, 10}, {999000, 10}, {1000000, 1000000}};
    for (const Case& c : cases) {
        Timers().RemainingTime = c.backlog - 1000 + 100;
        Timers().uRate = 1;
        Start(t, 100);
        Advance(1000);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
        EXPECT_EQ(Backlog(), c.backlog);
        EXPECT_EQ(Timers().uRate, c.rate) << c.backlog;
        EXPECT_EQ(rateCounter.uValue, c.rate);
        EXPECT_EQ(backlogCounter.uValue, c.backlog);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);   // the skipped one
    }
}

TEST_F(GuestTime, BacklogBeyondAMinuteIsDropped)
{
    struct Case {
        uint32_t before;
        uint64_t elapsed;
        const char* line;
    } cases[] = {
        {59999000, 1000, nullptr},
        {59999000, 1301, "Skip all remaining time=60000 msec!!!"},
        // Summed in 32 bits this would wrap to 700 and be kept.
        {0, (1ull << 32) + 1000, "Skip all remaining time=4294967 msec!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        StartGuestTime(1);
        LogCapture log;
        TestTimer t;
        Init(t, "T");
        Start(t, 300);
        Timers().RemainingTime = c.before;
        Advance(c.elapsed);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
        EXPECT_EQ(Vt(), 300u);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
            EXPECT_EQ(Backlog(), 0u);
        } else {
            EXPECT_EQ(Backlog(), c.before + c.elapsed - 300);
        }
        TearDown();
    }
}

TEST_F(GuestTime, FreshTimeForADeviceStopsShortOfTheFirstExpiry)
{
    StartGuestTime(1);
    TestTimer t;
    Init(t, "T");
    Start(t, 300);
    uint64_t last = Timers().LastSysTime;
    Advance(1000);
    EXPECT_EQ(Mon::VirtTimeAdvance(), 299u);
    EXPECT_EQ(Timers().LastSysTime, last + 299);
    EXPECT_EQ(advancedCounter.uValue, 299u);
    EXPECT_TRUE(Fired().empty());
    EXPECT_EQ(Mon::VirtTimeAdvance(), 299u);
    EXPECT_EQ(Backlog(), 0u);
    // The rest is still owed to the next update.
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
    EXPECT_EQ(Vt(), 300u);
    EXPECT_EQ(Backlog(), 700u);
    // With the step cap of the small-step families it gives nothing.
    Timers().bLimitTimePeriod = 1;
    Advance(50);
    EXPECT_EQ(Mon::VirtTimeAdvance(), 300u);
}

// A callback runs with the lock free, the progress gate shut for everyone
// and the update still marked as running; the VCPUs it interrupted owe
// guest work afterwards.
TEST_F(GuestTime, CallbacksRunOutsideTheLockAndMarkTheInterruptedVcpus)
{
    StartGuestTime(2, "kernel.timer.int_delay=204800");
    MonState.Tsc.Vcpu[1].u64GuestSysTimeTicks = 5000;
    Timers().DisableTimeUpdate = 0b1;
    TestTimer t;
    Init(t, "T", 0b110);
    bool checked = false;
    t.onFire = [&] {
        EXPECT_GT(Mon::SpinLockValue(&Timers().TimersLock), 0);
        EXPECT_EQ(Timers().DisableTimeUpdate, ~0u);
        EXPECT_EQ(Timers().uUpdateSeq & 1, 1u);
        // Another VCPU entered its guest meanwhile and took its interrupt.
        Mon::AtomicAnd32(&Timers().DisableTimeUpdate, ~0b1u);
        Start(t, 400);   // a callback may restart its own timer
        checked = true;
    };
    Start(t, 100);
    Advance(100);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
    ASSERT_TRUE(checked);
    EXPECT_EQ(Timers().DisableTimeUpdate, 0b110u);
    EXPECT_EQ(t.t.Vcpu, 2u);   // the last interrupted VCPU wins
    EXPECT_EQ(t.t.NextTimePoint, MonState.Tsc.Vcpu[2].u64GuestSysTimeTicks + 101 * kTicksPerUsec);
    EXPECT_TRUE(Mon::TimerIsQueued(&t.t));
    EXPECT_EQ(t.t.ExpirationTime, 500u);
    EXPECT_EQ(Timers().uUpdateSeq & 1, 0u);
}

// The step caps of the small-step families while the guest has CR0.PE:
// by MinTimer or 10 on a normal update, 50 or 4 on a forced one, by
// RFLAGS.IF; halts take no cap.
TEST_F(GuestTime, StepCapsHoldUntilTheGuestReachesCpl3)
{
    struct Case {
        uint32_t mode;
        bool interrupts;
        uint64_t vt;
    } cases[] = {
        {Mon::TIME_UPDATE_NORMAL, true, 126}, {Mon::TIME_UPDATE_NORMAL, false, 10},
        {Mon::TIME_UPDATE_FORCED, true, 50},  {Mon::TIME_UPDATE_FORCED, false, 4},
        {Mon::TIME_UPDATE_NO_CAP, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode * 2 + c.interrupts);
        StartGuestTime(1);
        MonState.Param.iOsType = 0xF02;
        Mon::VirtTimeInit();
        Timers().LastSysTime = Now();
        Start(keepAlive, kKeepAlivePeriod, true);
        TestTimer t;
        Init(t, "T");
        Start(t, 1000, true);
        ASSERT_EQ(Timers().uMinTimerDelta, 126u);
        SetGuestRflags(0, c.interrupts ? Mon::RFLAGS_IF : 0);
        Advance(1000);
        Mon::GetTimeUsec(c.mode);
        EXPECT_EQ(Vt(), c.vt);
        // Real mode has no cap: the next update reaches the next expiry.
        SetGuestCr0(0, 0);
        Advance(1000);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
        EXPECT_EQ(Vt(), c.vt < 1000 ? 1000u : 2000u);
        TearDown();
    }
}

// While the small steps hold, a halted VCPU leaves time to a running VCPU
// that is not halted: the system time it finds passed (the other kept from
// running by the host) would be a jump in the other's measurements, and its
// halt does not count that time as behind. With the other halted or not
// running, or the small steps over, a halt goes on to the first expiry.
TEST_F(GuestTime, AHaltedVcpuLeavesSmallStepsToTheVcpuThatRuns)
{
    struct Case {
        const char* what;
        uint32_t limit, running, otherFlags;
        uint64_t vt, haltDeadline;
    } cases[] = {
        {"the other runs", 1, 0b11, 0, 0, 1000},
        {"the other halted", 1, 0b11, Mon::DEBUG_FLAGS_HALT, 1000, 1},
        {"the other not running", 1, 0b10, 0, 1000, 1},
        {"small steps over", 0, 0b11, 0, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartGuestTime(2);
        Timers().bLimitTimePeriod = c.limit;
        MonState.SmpData.uRunningMask = c.running;
        MonState.Emulate.Cpu[0].uDebugFlags = c.otherFlags;
        TestTimer t;
        Init(t, "T");
        Start(t, 1000);
        Advance(1500);
        EXPECT_EQ(Mon::HaltSleepDeadline(1, Now()), c.haltDeadline);
        SpawnVcpu(1, [] { Mon::GetTimeUsec(Mon::TIME_UPDATE_NO_CAP); });
        JoinVcpus();
        EXPECT_EQ(Vt(), c.vt);
        MonState.Emulate.Cpu[0].uDebugFlags = 0;
        TearDown();
    }
}

// A failed system-time read is no time: it neither moves nor resets
// virtual time. A system time that went back a second or more is a new
// base; less is waited out.
TEST_F(GuestTime, SystemTimeGoingBackOrFailing)
{
    StartGuestTime(1);
    LogCapture log;
    Advance(2000000);
    uint64_t last = Now();
    Timers().LastSysTime = last;
    Mon::HypmonVcpu& base = hyp.Vcpu[0];
    uint64_t goodTsc = base.uBaseTsc;
    base.uBaseTsc = Plat::TscRead() + 1;
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Timers().LastSysTime, last);
    EXPECT_FALSE(log.Contains("GetTimeUsec"));

    base.uBaseTsc = goodTsc;
    Timers().LastSysTime = last + 999999;
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
    EXPECT_EQ(Timers().LastSysTime, last + 999999);
    Timers().LastSysTime = last + 1000000;
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Timers().LastSysTime, last);
    EXPECT_TRUE(log.Contains("[0] GetTimeUsec: CurTime("));
    EXPECT_EQ(Vt(), 0u);
}

TEST_F(GuestTime, TimeUpdateSendsThePendingTimerThreadWake)
{
    StartGuestTime(1);
    Mon::g_TimerThread.bWakePending[0] = 1;
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    auto wakes = Requests(0, Mon::HOST_RET_WAKE_TIMER_THREAD);
    ASSERT_EQ(wakes.size(), 1u);
    EXPECT_EQ(wakes[0].command, Mon::APP_CMD_WAKEUP_TIMER_THREAD);
}

TEST_F(GuestTime, BrokenDisciplineAborts)
{
    StartGuestTime(2);
    struct Case {
        const char* message;
        std::function<void()> fn;
    } cases[] = {
        {"PANIC@52.52", [] { Mon::AdvanceVirtualTime(1, 1, 1); }},
        {"PANIC@52.16(3)", [this] { Advance(2000); Mon::GetTimeUsec(3); }},
        {"PANIC@52.54", [this] {
             Mon::StopTimer(&keepAlive.t);
             Mon::SpinLockAcquire(&Timers().TimersLock, "test");
             Mon::AdvanceVirtualTime(1, 1, 1);
         }},
    };
    for (const Case& c : cases) {
        auto r = CatchAbort(c.fn);
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(GuestTime, ParavirtualClockFlags)
{
    StartGuestTime(1);
    EXPECT_EQ(Mon::VirtTimeSetFlags(0b101), 0u);
    EXPECT_EQ(Mon::VirtTimeClearFlags(0b100), 0b101u);
    EXPECT_EQ(Timers().ParavirtGuestClock, 0b1u);
}

class ProgressGate : public GuestTimeFixture {
protected:
    void SetUp() override
    {
        StartGuestTime(2);
        Init(t, "T");
        Start(t, 500);
        Advance(20000);
        Timers().LastSysTime = Now() - 2000;
        hyp.Vcpu[1].uRunState = Mon::VCPU_RUN_AT_HOST;
    }

    // VCPU 1 has been at the host for `away`, halted with a deadline or not.
    void Away(uint64_t away, bool halted, uint64_t haltDeadline)
    {
        Mon::MonState.HostSwitch.Vcpu[1].uLastLeftTime = Now() - away;
        Mon::AppMessageOf(1)->uCommand = halted ? uint32_t(Mon::APP_CMD_HALT) : 0u;
        Timers().Vcpu[1].HaltDeadline.uResult = haltDeadline;
    }

    TestTimer t;
};

// VCPU 1 took a timer interrupt it has not yet run: normal updates of VCPU
// 0 wait, unless VCPU 1 has stayed at the host 15 ms beyond its halt.
TEST_F(ProgressGate, InterruptedVcpuAwayLongEnoughNoLongerHoldsTimeBack)
{
    struct Case {
        uint64_t away;
        bool halted;
        uint64_t haltDeadline;
        bool passes;
    } cases[] = {
        {10000, false, 0, false}, {14999, false, 0, false}, {15000, false, 0, true},  {20000, false, 0, true},
        {20000, true, 8000, false}, {23000, true, 8000, true}, {5000, true, 8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.away);
        Timers().DisableTimeUpdate = 0b10;
        Away(c.away, c.halted, c.haltDeadline);
        uint64_t vt = Vt();
        Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
        EXPECT_EQ(Vt() > vt, c.passes);
        EXPECT_EQ(Mon::MonState.HostSwitch.Vcpu[1].uLastLeftTime, c.passes ? Now() : Now() - c.away);
        if (c.passes) {
            Start(t, 500);
            Timers().LastSysTime = Now() - 2000;
        }
    }
}

// The head timer's VCPU still owes guest work: the same gate, lifted by a
// halt request (a halted guest does no work) or by the work itself.
TEST_F(ProgressGate, OwedGuestWorkOfTheHeadTimersVcpu)
{
    Away(0, false, 0);
    t.t.Vcpu = 1;
    t.t.NextTimePoint = 1000;
    Mon::MonState.Tsc.Vcpu[1].u64GuestSysTimeTicks = 999;
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Vt(), 0u);

    Mon::MonState.Emulate.Cpu[1].uDebugFlags = Mon::DEBUG_FLAGS_HALT;
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Vt(), 500u);
    Mon::MonState.Emulate.Cpu[1].uDebugFlags = 0;
}

// A forced update goes on with the gate shut, up to the first expiry and
// no further.
TEST_F(ProgressGate, ForcedUpdateAdvancesToTheFirstExpiryAtMost)
{
    Timers().DisableTimeUpdate = 0b10;
    Away(0, false, 0);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
    EXPECT_EQ(Vt(), 500u);
    EXPECT_EQ(Backlog(), 1500u);
    // The gate is about other VCPUs: the updater's own interrupt alone
    // shuts it too.
    Timers().DisableTimeUpdate = 0b01;
    Start(t, 500);
    Advance(2000);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
    EXPECT_EQ(Vt(), 500u);
}

// A backlog clear (the guest set the CMOS clock) that meets an update in
// its callbacks waits for its end, so that the update's accounting neither
// undoes the clear nor takes it for a missing backlog.
TEST_F(GuestTime, BacklogClearWaitsForTheRunningUpdate)
{
    StartGuestTime(2, "kernel.time.rate_mode=2;kernel.time.rate=3");
    Timers().RemainingTime = 5000;
    TestTimer t;
    Init(t, "T");
    std::atomic<bool> inCallback{false}, release{false}, cleared{false};
    t.onFire = [&] {
        inCallback = true;
        while (!release)
            std::this_thread::yield();
    };
    Start(t, 1500);
    Advance(1000);
    SpawnVcpu(1, [&] {
        while (!inCallback)
            std::this_thread::yield();
        Mon::ClearTimeBacklog();
        cleared = true;
    });
    std::thread releaser([&] {
        WaitForPauses(1, PausesOf(1), 1000);
        EXPECT_FALSE(cleared);
        release = true;
    });
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);   // catches up 500 of the backlog
    releaser.join();
    JoinVcpus();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(Vt(), 1500u);
    EXPECT_EQ(Backlog(), 0u);
}

} // namespace
