// One simulated hour of random timer work on two VCPUs: timers started,
// restarted and stopped at random periods, callbacks that interrupt VCPUs,
// guest work and stays at the host, every kind of time update, fresh time
// for devices, backlog clears, and system-time jumps of up to 70 seconds.
// After every step: virtual time never passes the system time; the system
// time accounted equals the virtual time advanced plus the backlog, except
// for the drops the monitor recorded; every timer fired at its exact
// expiry; the list stays sorted; catch-up keeps to its rate and to the
// budget of its window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/TimerDeadline.h"
#include "support/LogCapture.h"
#include "time/GuestTimeFixture.h"

namespace {

using Mon::MonState;
using Mon::u8;   // LIST_ELEMENT

constexpr uint32_t kTimers = 8;
constexpr uint64_t kHour = 3600ull * 1000000;

struct ModelTimer {
    Mon::SysTimer t;
    bool queued = false;
    bool periodic = false;
    uint64_t expiry = 0;   // the virtual time it must fire at
};

ModelTimer g_timers[kTimers];
std::mt19937_64 g_rng;
uint64_t g_misfires;

uint64_t Random(uint64_t below) { return g_rng() % below; }

uint64_t RandomPeriod()
{
    static const uint64_t kScales[] = {100, 1000, 10000, 100000};
    return 50 + Random(kScales[Random(4)]);
}

// Fires at its expiry exactly; sometimes interrupts a VCPU, and sometimes
// restarts or stops itself.
uint32_t ModelCallback(uint64_t now, uint64_t index)
{
    ModelTimer& m = g_timers[index];
    if (now != m.expiry)
        g_misfires++;
    if (m.periodic)
        m.expiry += m.t.InitCounter;
    else
        m.queued = false;
    switch (Random(10)) {
    case 0: {
        uint64_t period = RandomPeriod();
        m.periodic = Random(2);
        m.queued = true;
        m.expiry = Mon::GetVirtTime() + period;
        Mon::StartTimer(&m.t, period, m.periodic ? Mon::SYSTIMER_PERIODIC : 0);
        break;
    }
    case 1:
        Mon::StopTimer(&m.t);
        m.queued = false;
        break;
    }
    return Random(5) == 0 ? 1u << Random(2) : 0;
}

class GuestTimeProperty : public GuestTimeFixture {
protected:
    void StartTimerAt(uint32_t i, uint64_t period, bool periodic)
    {
        ModelTimer& m = g_timers[i];
        m.periodic = periodic;
        m.queued = true;
        m.expiry = Vt() + period;
        Mon::StartTimer(&m.t, period, periodic ? Mon::SYSTIMER_PERIODIC : 0);
    }

    // The one step of the hour: the clock moves, then one thing happens on
    // a VCPU.
    void RandomStep()
    {
        uint64_t roll = Random(100000);
        Advance(roll == 0 ? 61000000 + Random(9000000) : roll < 100 ? Random(2000000) : Random(3000));
        uint32_t vcpu = static_cast<uint32_t>(Random(2));
        BecomeVcpu(vcpu);
        uint32_t other = vcpu ^ 1;
        switch (Random(12)) {
        case 0: case 1: case 2: case 3:
            Mon::GetTimeUsec(Mon::TIME_UPDATE_NORMAL);
            break;
        case 4:
            Mon::GetTimeUsec(Mon::TIME_UPDATE_FORCED);
            break;
        case 5:
            Mon::GetTimeUsec(Mon::TIME_UPDATE_NO_CAP);
            break;
        case 6:
            Mon::VirtTimeAdvance();
            break;
        case 7: {
            uint32_t i = static_cast<uint32_t>(Random(kTimers));
            if (Random(3)) {
                StartTimerAt(i, RandomPeriod(), Random(2));
            } else {
                Mon::StopTimer(&g_timers[i].t);
                g_timers[i].queued = false;
            }
            break;
        }
        case 8:
            // Guest work, then the guest entry that takes the interrupt.
            MonState.Tsc.Vcpu[vcpu].u64GuestSysTimeTicks += Random(300) * kTicksPerUsec;
            Mon::AtomicAnd32(&Timers().DisableTimeUpdate, ~(1u << vcpu));
            break;
        case 9: {
            // The other VCPU goes to the host or comes back.
            bool away = hyp.Vcpu[other].uRunState == Mon::VCPU_RUN_AT_HOST;
            hyp.Vcpu[other].uRunState = away ? Mon::VCPU_RUN_IN_MONITOR : Mon::VCPU_RUN_AT_HOST;
            MonState.HostSwitch.Vcpu[other].uLastLeftTime = Now();
            break;
        }
        case 10: {
            uint64_t d = Random(2) ? Mon::TimerNextDeadline(vcpu, Now()) : Mon::HaltSleepDeadline(vcpu, Now());
            EXPECT_GE(d, 1u);
            break;
        }
        case 11:
            if (Random(200) == 0) {
                dropped += Backlog();
                Mon::ClearTimeBacklog();
            }
            break;
        }
        BecomeVcpu(0);
    }

    // The drops the monitor logged since the last look: at least the
    // whole milliseconds it names, less than one more.
    void TakeLoggedDrops(LogCapture& log, uint64_t* atLeast, uint64_t* below)
    {
        const std::string& text = log.Text();
        const std::string key = "Skip all remaining time=";
        for (size_t at = text.find(key, logSeen); at != std::string::npos; at = text.find(key, at + 1)) {
            uint64_t msec = std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
            *atLeast += msec * 1000;
            *below += msec * 1000 + 1000;
            loggedDrops++;
        }
        logSeen = text.size();
    }

    bool ListSorted()
    {
        Mon::ListLink* head = &Timers().TimerList;
        uint64_t last = 0;
        for (Mon::ListLink* l = head->pNext; l != head; l = l->pNext) {
            uint64_t expiry = LIST_ELEMENT(l, Mon::SysTimer, QueueLink)->ExpirationTime;
            if (expiry < last)
                return false;
            last = expiry;
        }
        return true;
    }

    uint64_t dropped = 0;
    size_t logSeen = 0;
    uint32_t loggedDrops = 0;
};

TEST_F(GuestTimeProperty, OneHourOfRandomTimerWork)
{
    StartGuestTime(2, "kernel.time.rate_mode=1;kernel.time.coalescing.enabled=1");
    LogCapture log;
    g_rng.seed(20240611);
    g_misfires = 0;
    MonState.FirstSwitchToRing3 = 0b11;
    for (uint32_t i = 0; i < kTimers; i++) {
        g_timers[i] = {};
        Mon::InitTimer(&g_timers[i].t, ModelCallback, i, 0, ("Model" + std::to_string(i)).c_str());
    }
    keepAlive.onFire = [] {};
    const uint64_t sys0 = Timers().LastSysTime;
    std::map<uint64_t, uint64_t> catchUpByWindow;
    uint64_t steps = 0, catchUps = 0, droppedAtLeast = 0, droppedBelow = 0;

    while (Now() - sys0 < kHour) {
        uint64_t vtBefore = Vt(), lastBefore = Timers().LastSysTime;
        uint32_t rate = Timers().uRate;
        RandomStep();
        steps++;
        uint64_t vt = Vt(), last = Timers().LastSysTime;
        TakeLoggedDrops(log, &droppedAtLeast, &droppedBelow);

        ASSERT_LE(vt, Now() - sys0) << steps;
        ASSERT_LE(last, Now());
        // Accounted = advanced + backlog + drops, the logged drops known to
        // the millisecond.
        uint64_t accounted = last - sys0, held = vt + Backlog() + dropped;
        ASSERT_GE(accounted, held + droppedAtLeast) << steps;
        ASSERT_LE(accounted, held + droppedBelow) << steps;
        ASSERT_LE(Backlog(), Mon::TIME_BACKLOG_DROP_USEC);
        ASSERT_TRUE(ListSorted()) << steps;
        ASSERT_EQ(g_misfires, 0u) << steps;
        ASSERT_TRUE(Mon::TimerIsQueued(&keepAlive.t));

        // Catch-up: more virtual than system time, at most rate - 1 times
        // the elapsed time on top, within the window's budget.
        uint64_t gained = vt - vtBefore, elapsed = last - lastBefore;
        if (gained > elapsed) {
            uint64_t c = gained - elapsed;
            catchUps++;
            ASSERT_LE(c, (uint64_t)(rate - 1) * elapsed) << steps;
            uint64_t& window = catchUpByWindow[last / Mon::TIME_BUDGET_WINDOW_USEC];
            window += c;
            ASSERT_LE(window, Timers().uBacklogLimit) << steps;
        }
    }
    // The hour went through every path the properties are about.
    EXPECT_GT(catchUps, 100u);
    EXPECT_GT(loggedDrops, 0u);
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(Vt(), kHour / 2) << steps << " steps, " << loggedDrops << " drops of " << droppedAtLeast << ", cleared "
                               << dropped << ", backlog " << Backlog() << ", catch-ups " << catchUps;
}

} // namespace
