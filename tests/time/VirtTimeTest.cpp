// Virtual-time timers: the list sorted by expiry, start and stop, the
// shortest period, the misuse that aborts, and the dump.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/Time/VirtTime.h"
#include "support/LogCapture.h"
#include "support/SimClockFixture.h"

namespace {

using Mon::MonState;
using Mon::u8;   // LIST_ELEMENT

// The handler for timers that are only queued and inspected here; it must be a real function
// because InitTimer aborts on a null one.
uint32_t NoWork(uint64_t, uint64_t) { return 0; }

class VirtTime : public SimClockFixture {
protected:
    void SetUp() override { StartTime(2); }

    Mon::SystemTimersState& Timers() { return MonState.SystemTimers; }
    Mon::SpinLock* Lock() { return &Timers().TimersLock; }

    // Follows the circular list from its head until it comes round again, so the names stand in
    // expiry order and an empty list gives none. It takes no lock, so nothing may change the list
    // meanwhile.
    std::vector<std::string> ListNames()
    {
        std::vector<std::string> names;
        Mon::ListLink* head = &Timers().TimerList;
        for (Mon::ListLink* l = head->pNext; l != head; l = l->pNext)
            names.push_back(LIST_ELEMENT(l, Mon::SysTimer, QueueLink)->name);
        return names;
    }

    Mon::SysTimer a, b, c;
};

// All three are started at virtual time 500 with period 100 and expire at 600; each new one goes
// ahead of those with the same expiry.
TEST_F(VirtTime, EqualExpiriesQueueTheLastStartedFirst)
{
    Mon::InitTimer(&a, NoWork, 0, 0, "A");
    Mon::InitTimer(&b, NoWork, 0, 0, "B");
    Mon::InitTimer(&c, NoWork, 0, 0, "C");
    hyp.uVirtTime = 500;
    Mon::StartTimer(&a, 100, 0);
    Mon::StartTimer(&b, 100, 0);
    Mon::StartTimer(&c, 100, Mon::SYSTIMER_PERIODIC);
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(a.ExpirationTime, 600u);
    EXPECT_EQ(c.Flags, Mon::SYSTIMER_QUEUED | Mon::SYSTIMER_PERIODIC);

    // A restart takes the new period; other flag bits are ignored.
    Mon::StartTimer(&b, 50, 0xF6);
    // B was still queued, so the restart moves it: 500 + 50 = 550 puts it ahead of the two at 600.
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(b.Flags, Mon::SYSTIMER_QUEUED);
    EXPECT_EQ(b.InitCounter, 50u);
}

TEST_F(VirtTime, StoppedTimerKeepsItsTimeLeft)
{
    Mon::InitTimer(&a, NoWork, 0, 0, "A");
    Mon::StartTimer(&a, 1000, 0);
    hyp.uVirtTime = 700;
    uint32_t seq = Timers().uTimerSeq;
    Mon::StopTimer(&a);
    // ExpirationTime changes meaning with the state: an absolute time while queued, the time left
    // once stopped, here 1000 - 700 = 300.
    EXPECT_EQ(a.ExpirationTime, 300u);
    EXPECT_FALSE(Mon::TimerIsQueued(&a));
    EXPECT_EQ(Timers().uTimerSeq, seq + 2);
    EXPECT_TRUE(Mon::ListIsPoisoned(&a.QueueLink));

    // Not queued: nothing changes and the lock, held here, is not wanted.
    Mon::SpinLockAcquire(Lock(), "test");
    Mon::StopTimer(&a);
    Mon::SpinLockRelease(Lock(), "test");
    EXPECT_EQ(a.ExpirationTime, 300u);
    EXPECT_EQ(Timers().uTimerSeq, seq + 2);
}

// Each row acts on the queue the rows before it left, so their order matters. Stopping B, the
// shortest at 400, has to bring back C's 2000, not A's 20000; with no timer queued the minimum is
// the largest 64-bit value.
TEST_F(VirtTime, MinTimerFollowsTheShortestQueuedPeriod)
{
    Mon::InitTimer(&a, NoWork, 0, 0, "A");
    Mon::InitTimer(&b, NoWork, 0, 0, "B");
    Mon::InitTimer(&c, NoWork, 0, 0, "C");
    Timers().bLimitTimePeriod = 1;
    struct Step {
        Mon::SysTimer* t;
        uint64_t period;   // 0: stop
        uint64_t minTimer;
        // The values fit period / 8 + 1 with a floor of 100: 20000 gives 2501, 2000 gives 251,
        // while 400 would give 51 and is raised to 100. An empty queue gives 100 too.
        uint32_t delta;
    } steps[] = {
        {&a, 20000, 20000, 2501}, {&b, 400, 400, 100},   {&c, 2000, 400, 100},
        {&b, 0, 2000, 251},       {&c, 0, 20000, 2501},  {&a, 0, ~0ull, 100},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.period);
        if (s.period) {
            Mon::StartTimer(s.t, s.period, 0);
        } else {
            Mon::StopTimer(s.t);
        }
        EXPECT_EQ(Timers().MinTimer, s.minTimer);
        EXPECT_EQ(Timers().uMinTimerDelta, s.delta);
    }
}

TEST_F(VirtTime, InitKeepsTheFirst32CharactersAndLogsAtLevel2)
{
    LogCapture log;
    int32_t level = Mon::g_LogLevel;
    // The level is global, so it is raised just for this call and put back before the checks.
    Mon::g_LogLevel = 2;
    Mon::InitTimer(&a, NoWork, 7, 1234, "0123456789012345678901234567890123456789");
    Mon::g_LogLevel = level;
    EXPECT_EQ(std::string(a.name), "01234567890123456789012345678901");
    // Before any start, both fields hold the initial count as given, with no virtual time added.
    EXPECT_EQ(a.ExpirationTime, 1234u);
    EXPECT_EQ(a.InitCounter, 1234u);
    EXPECT_EQ(a.uArgument, 7u);
    EXPECT_TRUE(Mon::ListIsEmpty(&a.RunLink));
    // The log prints the name as passed, all 40 characters, although the timer keeps 32.
    EXPECT_TRUE(log.Contains("[InitTimer] 0123456789012345678901234567890123456789 cnt=1234"));
}

TEST_F(VirtTime, MisuseAborts)
{
    Mon::InitTimer(&a, NoWork, 0, 0, "A");
    struct Case {
        const char* message;
        std::function<void()> fn;
    } cases[] = {
        {"PANIC@52.2 (X)", [&] { Mon::InitTimer(&b, nullptr, 0, 0, "X"); }},
        {"PANIC@52.3 ((NULL))", [&] { Mon::InitTimer(&b, NoWork, 0, 0, nullptr); }},
        {"PANIC@52.42(A)", [&] { Mon::StartTimer(&a, 0, 0); }},
        {"PANIC@52.61", [&] { Mon::StartTimerLocked(&a, 10, 0); }},
        {"PANIC@52.45", [&] { Mon::StopTimerLocked(&a); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = CatchAbort(c.fn);
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(r.message, c.message);
        // An abort may come before or after the lock is taken. A value of 0 or less means it is
        // still held, and the next case would then wait for it forever; a free lock must not be
        // released.
        if (Mon::SpinLockValue(Lock()) <= 0)
            Mon::SpinLockRelease(Lock(), "test");
    }
}

TEST_F(VirtTime, CallWithTimersLockRunsUnderTheLock)
{
    hyp.uVirtTime = 4321;
    // The callback gets the virtual time first and the caller's argument second, so the result is
    // 4321 + 9 = 4330. It captures nothing and therefore reaches the lock through MonState.
    auto fn = [](uint64_t now, uint64_t argument) -> uint32_t {
        EXPECT_LE(Mon::SpinLockValue(&MonState.SystemTimers.TimersLock), 0);
        return (uint32_t)(now + argument);
    };
    EXPECT_EQ(Mon::CallWithTimersLock(fn, 9), 4330u);
    EXPECT_GT(Mon::SpinLockValue(Lock()), 0);
}

TEST_F(VirtTime, DumpListsTheQueuedTimersOrRefusesWhileTheLockIsHeld)
{
    Mon::InitTimer(&a, NoWork, 0, 0, "A");
    Mon::InitTimer(&b, NoWork, 0, 0, "B");
    hyp.uVirtTime = 10;
    Timers().RemainingTime = 25;
    MonState.Tsc.bInvariantTsc = 1;
    Mon::StartTimer(&a, 90, Mon::SYSTIMER_PERIODIC);
    Mon::StartTimer(&b, 40, 0);
    {
        LogCapture log;
        Mon::DumpTimers();
        // The count is printed right-aligned in 64 columns: 62 spaces and two digits.
        std::string pad(62, ' ');
        // B comes first although it was started last, since 10 + 40 = 50 is before 10 + 90 = 100.
        EXPECT_EQ(log.Text(), "------ Timers state ------\n"
                              "Native RDTSC disabled\n"
                              "Invariant TSC enabled\n"
                              "Guest time: 10\n"
                              "Backlog time: 25\n"
                              "B exp_time=50 init_cnt=" + pad + "40 one-shot\n"
                              "A exp_time=100 init_cnt=" + pad + "90 periodic\n");
    }
    LogCapture log;
    Mon::SpinLockAcquire(Lock(), "test");
    // The dump must return here instead of waiting, as this same thread holds the lock.
    Mon::DumpTimers();
    Mon::SpinLockRelease(Lock(), "test");
    EXPECT_EQ(log.Text(), "------ Timers state ------\nTimers lock is already taken! Can't dump timers.\n");
}

} // namespace
