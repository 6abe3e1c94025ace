/*
 * Starts the monitor's guest time on the simulated clock and brings virtual time to chosen points.
 * The step helpers place virtual time just short of the target and let a forced update cover the
 * rest, so the monitor's own code runs the due timers. Callback records each firing in a static
 * list that StartGuestTime empties.
 */
#include "GuestTimeFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Core/HostLink/Dpc.h"
#include "Core/Paging/SystemFlags.h"

std::vector<FiredTimer> GuestTimeFixture::fired_;

void GuestTimeFixture::StartGuestTime(uint32_t vcpus, const std::string& settings)
{
    StartTime(vcpus);
    // A test's rate_mode=1 stands ahead of the base rate_mode=0 and therefore holds.
    std::string text = settings + ";" + kBaseSettings;
    Mon::SystemFlagsSet(text.data(), static_cast<uint32_t>(text.size()));
    Mon::DpcInitQueues();
    Mon::VirtTimeInit();
    Timers().LastSysTime = Now();
    fired_.clear();
    Mon::g_PerfCounters.pVirtTimeAdvanced = &advancedCounter;
    Mon::g_PerfCounters.pVirtTimeBacklog = &backlogCounter;
    Mon::g_PerfCounters.pVirtTimeRate = &rateCounter;
    Init(keepAlive, "KeepAlive");
    Start(keepAlive, kKeepAlivePeriod, true);
}

void GuestTimeFixture::TearDown()
{
    // The counters are members of the fixture, so the global pointers must not outlive it.
    Mon::g_PerfCounters.pVirtTimeAdvanced = nullptr;
    Mon::g_PerfCounters.pVirtTimeBacklog = nullptr;
    Mon::g_PerfCounters.pVirtTimeRate = nullptr;
    SimClockFixture::TearDown();
}

void GuestTimeFixture::StepTo(uint64_t vt)
{
    // For vt 500 this sets 490 and the update adds 10. vt must be at least 10, and an earlier
    // expiry still queued would stop the update short and fail the check.
    hyp.uVirtTime = vt - 10;
    Timers().LastSysTime = Now();
    Timers().Vcpu[0].bSkipNextUpdate = 0;
    Advance(10);
    Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
    ASSERT_EQ(Vt(), vt);
}

void GuestTimeFixture::StepThroughTimers(uint64_t vt)
{
    auto stepOnce = [this](uint64_t to) {
        ASSERT_GT(to, Vt());
        // From 300 to an expiry at 305 the step is 5, so virtual time is never set back.
        const uint64_t step = std::min<uint64_t>(10, to - Vt());
        Timers().DisableTimeUpdate = 0;
        hyp.uVirtTime = to - step;
        Timers().LastSysTime = Now();
        Timers().Vcpu[0].bSkipNextUpdate = 0;
        Advance(step);
        Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
        ASSERT_EQ(Vt(), to);
    };
    // The head is read afresh each time, as callbacks and periodic timers change the list. An
    // expiry equal to vt is left to the last step.
    for (const Mon::SysTimer* head = Mon::TimerListFirst(); head && head->ExpirationTime < vt;
         head = Mon::TimerListFirst()) {
        stepOnce(head->ExpirationTime);
        // A failed ASSERT leaves only the lambda; without this check the loop could repeat on the
        // same head.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    stepOnce(vt);
}

void GuestTimeFixture::Init(TestTimer& timer, const char* name, uint32_t mask)
{
    timer.mask = mask;
    // The timer's own address is the callback argument, so a TestTimer must stay in place while it
    // is queued.
    Mon::InitTimer(&timer.t, Callback, reinterpret_cast<uint64_t>(&timer), 0, name);
}

void GuestTimeFixture::Start(TestTimer& timer, uint64_t period, bool periodic)
{
    Mon::StartTimer(&timer.t, period, periodic ? Mon::SYSTIMER_PERIODIC : 0);
}

uint32_t GuestTimeFixture::Callback(uint64_t now, uint64_t argument)
{
    auto* timer = reinterpret_cast<TestTimer*>(argument);
    fired_.push_back({timer->t.name, now});
    if (timer->onFire)
        timer->onFire();
    return timer->mask;
}
