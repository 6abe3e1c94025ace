// The host's side of time: the VCPUs' time bases written from one clock,
// and the host timer thread following the period the monitor chooses,
// measured on the simulated clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/Watchdog.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Platform.h"
#include "TimerThread.h"
#include "Vanderpool/Vmcs.h"
#include "support/SimClockFixture.h"

namespace {

using Mon::MonState;

constexpr uint8_t kKickVector = 0xEF;

uint32_t NoWork(uint64_t, uint64_t) { return 0; }

class HostClock : public SimClockFixture {
protected:
    uint64_t SystemTime()
    {
        uint64_t now = 0;
        EXPECT_TRUE(Mon::GetSystemTime(&now, nullptr));
        return now;
    }
};

TEST_F(HostClock, EveryVcpuReadsTheSameSystemTimeFromOneClock)
{
    StartTime(3);
    Advance(12345);
    for (uint32_t v = 0; v < 3; v++) {
        BecomeVcpu(v);
        uint64_t now = 0, tsc = 0;
        EXPECT_TRUE(Mon::GetSystemTime(&now, &tsc));
        EXPECT_EQ(now, Now()) << v;
        EXPECT_EQ(tsc, clock->Read().tsc);
    }

    // A new base from a later reading, and one with a correction of 10 us.
    Mon::HypmonVcpu& vcpu0 = hyp.Vcpu[0];
    uint32_t seq = vcpu0.uSequence;
    Host::PublishTimeBases(hyp, 3, *clock);
    EXPECT_EQ(vcpu0.uSequence, seq + 2);
    EXPECT_EQ(vcpu0.uBaseTime, Now());
    Host::PublishTimeBase(hyp.Vcpu[2], clock->Read(), 10 * kTicksPerUsec);
    Advance(5);
    EXPECT_EQ(SystemTime(), Now() + 10);
    BecomeVcpu(0);
    EXPECT_EQ(SystemTime(), Now());
}

class TimerThreadRun : public SimClockFixture {
protected:
    void SetUp() override
    {
        StartTime(2);
        Mon::InitTimer(&shortTimer, NoWork, 0, 0, "Short");
        hyp.Vcpu[0].uRunState = Mon::VCPU_RUN_IN_GUEST;
        thread = std::make_unique<Host::TimerThread>(hyp, 2, *clock, Host::KickThroughHostApic(hyp, kKickVector));
        OnRequest([this](uint32_t, uint32_t reason) { thread->OnHostRet(reason); });
        thread->Start();
        thread->Settle();
    }

    void TearDown() override
    {
        thread.reset();
        SimClockFixture::TearDown();
    }

    // Moves the clock in steps, letting the thread do what is due at each.
    void Run(uint64_t usec, uint64_t step)
    {
        for (uint64_t done = 0; done < usec; done += step) {
            Advance(step);
            thread->Settle();
        }
    }

    std::vector<Host::TimerThread::Tick> TicksSince(size_t first)
    {
        auto all = thread->Ticks();
        return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
    }

    Mon::SysTimer shortTimer;
    std::unique_ptr<Host::TimerThread> thread;
};

TEST_F(TimerThreadRun, FollowsThePeriodTheMonitorChooses)
{
    // High resolution from the start: the word is not written yet.
    uint64_t start = Now();
    Run(3000, 100);
    auto ticks = thread->Ticks();
    ASSERT_EQ(ticks.size(), 3u);
    for (size_t i = 0; i < ticks.size(); i++) {
        EXPECT_EQ(ticks[i].dueUsec, start + 976 * (i + 1));
        EXPECT_EQ(ticks[i].periodUsec, 976u);
        EXPECT_LT(ticks[i].firedUsec - ticks[i].dueUsec, 100u);
    }

    // No short timer for the hold time: the monitor slows the thread down,
    // which takes the longer period at its next tick.
    Mon::StartTimer(&shortTimer, 1000, 0);
    Mon::StopTimer(&shortTimer);
    Run(60000, 488);
    Mon::SpinLock* lock = &MonState.SystemTimers.TimersLock;
    Mon::SpinLockAcquire(lock, "&MonState.SystemTimers.TimersLock @ test");
    Mon::UpdateTimerResolution(0);
    Mon::SpinLockRelease(lock, "&MonState.SystemTimers.TimersLock @ test");
    ASSERT_EQ(hyp.uTimerPeriod, 30000u);
    size_t slow = thread->Ticks().size();
    Run(100000, 1000);
    ticks = TicksSince(slow);
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks[0].periodUsec, 976u);
    for (size_t i = 1; i < ticks.size(); i++) {
        EXPECT_EQ(ticks[i].dueUsec - ticks[i - 1].dueUsec, 30000u);
        EXPECT_EQ(ticks[i].periodUsec, 30000u);
    }

    // Each tick kicked the VCPU in guest code through its host APIC, and
    // only that one.
    uint64_t kicks = Plat::HostApicCountersOf(ApicIdOf(0)).received;
    EXPECT_EQ(kicks, thread->TickCount());
    EXPECT_EQ(Plat::HostApicDropped(), 0u);

    // A short timer: the monitor's wake-up makes the thread take 976 at
    // once rather than after the rest of the long period.
    Mon::StartTimer(&shortTimer, 1000, Mon::SYSTIMER_PERIODIC);
    ASSERT_EQ(Mon::g_TimerThread.bWakePending[0], 1u);
    Mon::SendWakeupTimerThreadRequest(0);   // as VCPU 0's next time update does
    thread->Settle();
    EXPECT_EQ(thread->Wakes(), 1u);
    uint64_t woken = Now();
    size_t fast = thread->Ticks().size();
    Run(2000, 100);
    ticks = TicksSince(fast);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].dueUsec, woken + 976);
    EXPECT_EQ(ticks[1].dueUsec, woken + 2 * 976);
    // VCPU 0 came back from its request into the monitor: no kick for it.
    EXPECT_EQ(Plat::HostApicCountersOf(ApicIdOf(0)).received, kicks);
}

TEST_F(TimerThreadRun, DisableRequestStopsTheThreadForGood)
{
    Run(1000, 100);
    ASSERT_EQ(thread->TickCount(), 1u);
    Mon::g_Vtx.uPinControls = Mon::VMX_PIN_PREEMPTION_TIMER;
    Mon::ServiceRTimerStart();
    thread->Settle();
    EXPECT_TRUE(thread->Disabled());

    Run(50000, 1000);
    thread->Wake();
    thread->Settle();
    Run(50000, 1000);
    EXPECT_EQ(thread->TickCount(), 1u);
    EXPECT_EQ(thread->Wakes(), 1u);
}

} // namespace

namespace {

// The host program's own clock: the same thread on the system's time.
TEST(HostRealClock, TimerThreadTicksOnTheRealClock)
{
    Mon::HypmonData data = {};
    data.uTimerPeriod = 500;
    Host::RealClock clock;
    Host::TimerThread thread(data, 1, clock, [](uint32_t) {});
    uint64_t start = clock.NowUsec();
    thread.Start();
    while (thread.TickCount() < 3 && clock.NowUsec() - start < 2000000)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    thread.Stop();
    auto ticks = thread.Ticks();
    ASSERT_GE(ticks.size(), 3u);
    for (const auto& t : ticks) {
        EXPECT_GE(t.firedUsec, t.dueUsec);
        EXPECT_EQ(t.periodUsec, 500u);
    }
    EXPECT_GE(ticks[0].dueUsec, start + 500);
}

} // namespace
