// Real-time timers under the simulated host clock: expiry order on the
// service pass, restarts, periodic re-arming from the pass, callbacks that
// change their own timer, the lock-free remaining time, the dump, the first
// start of time, and the service run by several VCPUs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/RealTimeState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/RealTime.h"
#include "Vanderpool/Vmcs.h"
#include "support/LogCapture.h"
#include "support/SimClockFixture.h"

namespace {

using Mon::MonState;
using Mon::RTimer;

// Record appends here and Service clears it first, so what a test compares is one pass's timers in
// the order they fired. It has no lock, which is why the concurrent test counts in atomics
// instead.
std::vector<std::string> g_Fired;

// The argument is the timer's own address, put there by Make, so the callback can read the name
// back from it.
void Record(uint64_t timer) { g_Fired.push_back(reinterpret_cast<RTimer*>(timer)->name); }

class RealTime : public SimClockFixture {
protected:
    void SetUp() override
    {
        StartTime(Vcpus());
        g_Fired.clear();
    }

    // SetUp passes this to StartTime. Because SetUp runs after construction, an override in a
    // derived fixture takes effect there.
    virtual uint32_t Vcpus() const { return 1; }

    // Takes the next unused slot and passes the timer's own address as the callback argument;
    // Record and the lambdas below cast it back. A test can make at most 64 timers.
    RTimer* Make(const char* name, uint32_t flags = 0, Mon::RTimerFunc fn = Record)
    {
        RTimer* t = &timers_[count_++];
        Mon::RTimerInit(t, fn, reinterpret_cast<uint64_t>(t), flags, name);
        return t;
    }

    // Runs one service pass and returns only what that pass fired, since names from earlier passes
    // are dropped first.
    std::vector<std::string> Service()
    {
        g_Fired.clear();
        Mon::ServiceRTimers();
        return g_Fired;
    }

    using Names = std::vector<std::string>;

private:
    // The timers live in the fixture, not in Make, because a started timer is linked into the
    // monitor's list by address and must outlive the call that made it.
    RTimer timers_[64] = {};
    uint32_t count_ = 0;
};

class RealTimeSmp : public RealTime {
protected:
    uint32_t Vcpus() const override { return 4; }
};

TEST_F(RealTime, TimersFireInExpiryOrderOnTheServicePass)
{
    RTimer* a = Make("A");
    Mon::RTimerStart(a, 3000);
    Mon::RTimerStart(Make("B"), 1000);
    Mon::RTimerStart(Make("C"), 2000);
    Mon::RTimerStart(Make("D"), 2000);   // started later: first among equals

    Advance(999);
    EXPECT_EQ(Service(), Names{});
    Advance(1);
    EXPECT_EQ(Service(), Names{"B"});
    Advance(1500);
    // The clock is at 2500, so this one pass takes both timers due at 2000. D was started after C
    // and still comes out first.
    EXPECT_EQ(Service(), (Names{"D", "C"}));
    Advance(500);
    EXPECT_EQ(Service(), Names{"A"});
    // A one-shot timer that has fired is neither started nor linked, and its link is poisoned
    // rather than left pointing into the list.
    EXPECT_EQ(a->Flags & (Mon::RTIMER_STARTED | Mon::RTIMER_LINKED), 0u);
    EXPECT_TRUE(Mon::ListIsEmpty(&MonState.RTimers.List));
    EXPECT_TRUE(Mon::ListIsPoisoned(&a->Link));
}

TEST_F(RealTime, StartingAStartedTimerRestartsItFromNow)
{
    RTimer* t = Make("T");
    Mon::RTimerStart(t, 1000);
    Advance(600);
    // The restart replaces the old expiry of 1000 with 600 + 5000 = 5600. The next step stops at
    // 5599, well past the old expiry, and nothing may fire there.
    Mon::RTimerStart(t, 5000);
    EXPECT_EQ(t->uPeriod, 5000u);
    EXPECT_EQ(Mon::RTimerRemaining(t), 5000u);
    Advance(4999);
    EXPECT_EQ(Service(), Names{});
    Advance(1);
    EXPECT_EQ(Service(), Names{"T"});
}

TEST_F(RealTime, PeriodicTimerIsRearmedFromTheLateServicePass)
{
    RTimer* t = Make("ServiceRTimer", Mon::RTIMER_PERIODIC);
    Mon::RTimerStart(t, 1000000);
    // The pass comes 300 late. The next expiry counts from the pass, at 2000300 after the start,
    // not from the missed expiry, which would give 2000000.
    Advance(1000300);
    uint64_t pass = Now();
    EXPECT_EQ(Service(), Names{"ServiceRTimer"});
    EXPECT_EQ(t->uExpiry, pass + 1000000);
    EXPECT_EQ(Mon::RTimerRemaining(t), 1000000u);
    Advance(999999);
    EXPECT_EQ(Service(), Names{});
    Advance(1);
    EXPECT_EQ(Service(), Names{"ServiceRTimer"});
}

TEST_F(RealTime, CallbackHasTheLastWordOnItsOwnTimer)
{
    // Both timers are periodic, so the pass would normally re-arm them with their period of 100.
    // Stopping or restarting from inside the callback has to win over that re-arming.
    RTimer* stops = Make("Stops", Mon::RTIMER_PERIODIC, [](uint64_t t) { Mon::RTimerStop(reinterpret_cast<RTimer*>(t)); });
    RTimer* restarts =
        Make("Restarts", Mon::RTIMER_PERIODIC, [](uint64_t t) { Mon::RTimerStart(reinterpret_cast<RTimer*>(t), 250); });
    Mon::RTimerStart(stops, 100);
    Mon::RTimerStart(restarts, 100);
    Advance(100);
    Mon::ServiceRTimers();

    EXPECT_EQ(stops->Flags & (Mon::RTIMER_STARTED | Mon::RTIMER_LINKED), 0u);
    EXPECT_EQ(restarts->uPeriod, 250u);
    EXPECT_EQ(Mon::RTimerRemaining(restarts), 250u);
    // The restarted timer was due after 250, so it fires again here and its callback sets a fresh
    // 250 from this later pass. The stopped one must stay out.
    Advance(1000);
    Mon::ServiceRTimers();
    EXPECT_EQ(stops->Flags & Mon::RTIMER_STARTED, 0u);
    EXPECT_EQ(restarts->uPeriod, 250u);
    EXPECT_EQ(Mon::RTimerRemaining(restarts), 250u);
}

TEST_F(RealTime, RemainingTimeIsZeroWhenDueOrNotStarted)
{
    RTimer* t = Make("T");
    EXPECT_EQ(Mon::RTimerRemaining(t), 0u);
    Mon::RTimerStart(t, 1000);
    Advance(300);
    EXPECT_EQ(Mon::RTimerRemaining(t), 700u);
    // The clock is now 1050 after the start and the expiry was at 1000. The remaining time stops
    // at 0 instead of wrapping to a huge unsigned value.
    Advance(750);   // due, not serviced yet
    EXPECT_EQ(Mon::RTimerRemaining(t), 0u);
    Mon::RTimerStop(t);
    EXPECT_EQ(Mon::RTimerRemaining(t), 0u);
    EXPECT_EQ(Service(), Names{});
}

TEST_F(RealTime, NameKeepsItsFirst32Characters)
{
    RTimer* t = Make("0123456789abcdefghijklmnopqrstuvwxyz!?");
    // The ten digits and the letters a to v make 32 characters. The string compare also needs a
    // terminator right after them.
    EXPECT_STREQ(t->name, "0123456789abcdefghijklmnopqrstuv");
}

TEST_F(RealTime, ServicePassIsSkippedWhileTheLockIsHeld)
{
    Mon::RTimerStart(Make("T"), 10);
    Advance(10);
    // Setting the lock word by hand plays another holder. The pass has to return without waiting,
    // as nothing else on this thread could release the lock.
    MonState.RTimers.Lock.iValue = Mon::SPINLOCK_HELD;
    EXPECT_EQ(Service(), Names{});
    MonState.RTimers.Lock.iValue = Mon::SPINLOCK_FREE;
    // The skipped pass left the timer queued, so the next one still fires it.
    EXPECT_EQ(Service(), Names{"T"});
}

TEST_F(RealTime, DumpListsTheTimersInExpiryOrder)
{
    // Started first but due last, so the dump must follow the expiry order and not the order of
    // starting.
    Mon::RTimerStart(Make("Slow", Mon::RTIMER_PERIODIC), 2000);
    Mon::RTimerStart(Make("Fast"), 1000);
    LogCapture log;
    Mon::DumpRTimers();
    // Reading the clock after the dump gives the time the dump printed, because simulated time
    // moves only when a test advances it.
    uint64_t now = Now();
    std::string expected = "------ Real Timers State ------\nSystem time: " + std::to_string(now) + "\n" +
                           "Fast exp_time=" + std::to_string(now + 1000) + " init_cnt=1000 one-shot\n" +
                           "Slow exp_time=" + std::to_string(now + 2000) + " init_cnt=2000 periodic\n";
    EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();
}

TEST_F(RealTimeSmp, DumpRefusesWhileAnotherVcpuHoldsTheLock)
{
    Mon::RTimerStart(Make("Fast"), 1000);
    LogCapture log;
    MonState.RTimers.Lock.iValue = Mon::SPINLOCK_HELD;
    Mon::DumpRTimers();
    // Released before the checks, so a failing expectation does not leave the lock held.
    MonState.RTimers.Lock.iValue = Mon::SPINLOCK_FREE;
    EXPECT_TRUE(log.Contains("RTimers lock is already taken! Can't dump timers."));
    EXPECT_FALSE(log.Contains("Fast"));
}

TEST_F(RealTimeSmp, MisuseAborts)
{
    RTimer* t = Make("Bad");
    // A period of 0 is refused before the lock, which another VCPU holds here.
    MonState.RTimers.Lock.iValue = Mon::SPINLOCK_HELD;
    auto zero = CatchAbort([t] { Mon::RTimerStart(t, 0); });
    MonState.RTimers.Lock.iValue = Mon::SPINLOCK_FREE;
    EXPECT_TRUE(zero.aborted);
    EXPECT_EQ(zero.message, "PANIC@51.03 (Bad)");

    RTimer other;
    auto noCallback = CatchAbort([&] { Mon::RTimerInit(&other, nullptr, 0, 0, "NoCallback"); });
    EXPECT_EQ(noCallback.message, "PANIC@51.01 (NoCallback)");
    auto noName = CatchAbort([&] { Mon::RTimerInit(&other, Record, 0, 0, nullptr); });
    // Without a name there is no fixed text to compare, so only the start of the message is
    // checked: rfind from position 0 returns 0 just when the text begins with the prefix.
    EXPECT_EQ(noName.message.rfind("PANIC@51.04", 0), 0u);
}

TEST_F(RealTime, FirstStartOfTimeStartsTheServiceTimer)
{
    // Moves the clock first, so that the start times checked below are taken from the clock at the
    // call and not from the fixture's start.
    Advance(1234);
    Mon::ServiceRTimerStart();
    uint64_t now = Now();
    EXPECT_EQ(MonState.SystemTimers.LastSysTime, now);
    EXPECT_EQ(MonState.RTimers.uStartTime, now);
    const RTimer& service = MonState.RTimers.ServiceTimer;
    EXPECT_STREQ(service.name, "ServiceRTimer");
    EXPECT_EQ(service.Flags, Mon::RTIMER_STARTED | Mon::RTIMER_PERIODIC | Mon::RTIMER_LINKED);
    EXPECT_EQ(service.uExpiry, now + 1000000);
    // Without the preemption timer the first start sends the host no request; the next test covers
    // the other case.
    EXPECT_TRUE(Requests().empty());

    Advance(4321);
    EXPECT_EQ(Mon::RTimeSinceStart(), 4321u);
    // A start time 1 ahead of the clock must read as 0 elapsed, where a plain unsigned subtraction
    // would wrap.
    MonState.RTimers.uStartTime = Now() + 1;
    EXPECT_EQ(Mon::RTimeSinceStart(), 0u);
}

TEST_F(RealTime, FirstStartWithThePreemptionTimerDisablesTheHostTimerThread)
{
    Mon::g_Vtx.uPinControls = Mon::VMX_PIN_PREEMPTION_TIMER;
    Mon::ServiceRTimerStart();
    auto r = Requests(0, Mon::HOST_RET_DISABLE_TIMER_THREAD);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].command, Mon::APP_CMD_DISABLE_TIMER_THREAD);
}

// Every VCPU runs the service before its guest entries: each expired timer
// fires exactly once, never early, whichever VCPU takes it.
TEST_F(RealTimeSmp, ConcurrentServicePassesFireEachTimerOnce)
{
    constexpr int kTimers = 48;
    // The callback is a lambda without captures so that it can serve as a plain timer function. It
    // can therefore reach only statics, which are set again before each use.
    static std::atomic<int> fired[kTimers];
    static std::atomic<int> early;
    static Host::SimClock* simClock;
    struct Slot {
        RTimer timer;
        uint64_t due;
    };
    static Slot slots[kTimers];
    simClock = clock.get();
    early = 0;
    for (int i = 0; i < kTimers; i++) {
        fired[i] = 0;
        Mon::RTimerInit(
            &slots[i].timer,
            [](uint64_t i) {
                fired[i]++;
                // Adds 1 when the callback runs before the timer's expiry on the simulated clock.
                early += simClock->NowUsec() < slots[i].due;
            },
            i, 0, "Concurrent");
        // 7 and 48 share no factor, so the products modulo 48 are all different and the periods
        // are distinct but out of order: timer 1 gets 359, timer 7 gets 137. The longest is 100 +
        // 37 * 47 = 1839.
        Mon::RTimerStart(&slots[i].timer, 100 + 37 * ((i * 7) % kTimers));
        // Written before the VCPU threads are spawned, so the callbacks can read it without a
        // lock.
        slots[i].due = slots[i].timer.uExpiry;
    }

    std::atomic<bool> done{false};
    for (uint32_t v = 0; v < Vcpus(); v++)
        SpawnVcpu(v, [&] {
            while (!done)
                Mon::ServiceRTimers();
        });
    // 200 steps of 10 move the clock by 2000, past the longest period of 1839, so every timer is
    // due when the loop ends.
    for (int step = 0; step < 200; step++) {
        Advance(10);
        std::this_thread::yield();
    }
    auto allFired = [&] {
        for (auto& f : fired)
            if (f == 0)
                return false;
        return true;
    };
    while (!allFired())
        std::this_thread::yield();
    // The passes go on until here, which gives a timer that fired once the chance to fire wrongly
    // again. The counts are final only after the join.
    done = true;
    JoinVcpus();
    for (int i = 0; i < kTimers; i++)
        EXPECT_EQ(fired[i], 1) << i;
    EXPECT_EQ(early, 0);
    EXPECT_TRUE(Mon::ListIsEmpty(&MonState.RTimers.List));
}

} // namespace
