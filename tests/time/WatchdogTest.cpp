// The VCPU watchdog: armed by an IPI, its timers started by the start
// timer, fired into the mask, and the other VCPUs parked at the host until
// the stalled one shows that it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonSmp.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Time/Watchdog.h"
#include "support/LogCapture.h"
#include "support/SimClockFixture.h"
#include "Core/Time/VirtTime.h"

namespace {

using Mon::MonState;

// Enough for a stalled VCPU, one that waits for it and one more; the masks below use bits 0 to 2,
// one for each VCPU.
constexpr uint32_t kVcpus = 3;

class Watchdog : public SimClockFixture {
protected:
    // Sets up the enabled state by hand, without reading the settings, and leaves every timer
    // initialised but not queued.
    void SetUp() override
    {
        StartTime(kVcpus);
        Mon::SystemTimersState& s = Timers();
        s.bWatchdogEnabled = 1;
        s.uWatchdogStartTimeout = 15000;
        s.uWatchdogTimeout = 50000;
        Mon::InitTimer(&s.WatchdogStartTimer, Mon::WatchdogStartTimerHandler, 0, 15000, "WatchdogStartTimer");
        for (uint32_t v = 0; v < kVcpus; v++) {
            char name[32];
            std::snprintf(name, sizeof name, "WatchdogTimer%u", v);
            // The handler is shared, so the VCPU number goes in as the timer's argument. The name
            // buffer ends with each pass, which is fine because the timer keeps its own copy.
            Mon::InitTimer(&s.Vcpu[v].WatchdogTimer, Mon::WatchdogTimerHandler, v, 50000, name);
        }
        // A start time other than 0 makes an absolute expiry differ from a bare period in the
        // checks.
        hyp.uVirtTime = 1000;
    }

    Mon::SystemTimersState& Timers() { return MonState.SystemTimers; }
    bool Armed(uint32_t v) { return Timers().Vcpu[v].bWatchdogArmed != 0; }
    Mon::SysTimer& TimerOf(uint32_t v) { return Timers().Vcpu[v].WatchdogTimer; }
};

TEST_F(Watchdog, EnabledFromTheSettingsOnlyWithSeveralVcpus)
{
    struct Case {
        uint32_t vcpus;
        const char* settings;
        uint32_t enabled;
    } cases[] = {
        {1, "", 0}, {1, "kernel.watchdog.enable=1", 0}, {2, "", 1}, {2, "kernel.watchdog.enable=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // SetUp left the flag at 1, so it is cleared before each case to show that the call itself
        // turns it on. With one VCPU even an explicit enable leaves it off.
        Timers().bWatchdogEnabled = 0;
        MonState.SmpData.uVcpuCount = c.vcpus;
        Mon::SystemFlagsSet(c.settings, static_cast<uint32_t>(std::strlen(c.settings)));
        Mon::WatchdogEnableFromConfig();
        EXPECT_EQ(Timers().bWatchdogEnabled, c.enabled);
    }
}

TEST_F(Watchdog, IpiArmsTheTargetAndStartsTheStartTimerOnce)
{
    Mon::SysTimer& start = Timers().WatchdogStartTimer;
    Mon::WatchdogStartOnIpi(1);
    EXPECT_TRUE(Armed(1));
    ASSERT_TRUE(Mon::TimerIsQueued(&start));
    EXPECT_EQ(start.ExpirationTime, 1000u + 15000);

    hyp.uVirtTime = 1500;
    Mon::WatchdogStartOnIpi(2);
    EXPECT_TRUE(Armed(2));
    // The second IPI joins the period already running; a restart at 1500 would have moved the
    // expiry to 16500.
    EXPECT_EQ(start.ExpirationTime, 1000u + 15000);

    // A VCPU that has not started, or a disabled watchdog, arms nothing.
    MonStateShare[0].uVcpuMpState = Mon::VCPU_MP_NOT_STARTED;
    Mon::WatchdogStartOnIpi(0);
    // The VCPU counts as started again before the watchdog is disabled, so that each refusal has
    // one cause.
    MonStateShare[0].uVcpuMpState = Mon::VCPU_MP_STARTED;
    Timers().bWatchdogEnabled = 0;
    Mon::WatchdogStartOnIpi(0);
    EXPECT_FALSE(Armed(0));
}

TEST_F(Watchdog, StartTimerStartsTheArmedVcpusTimers)
{
    Timers().Vcpu[1].bWatchdogArmed = 1;
    Timers().Vcpu[2].bWatchdogArmed = 1;
    Mon::StartTimer(&TimerOf(2), 700, 0);
    hyp.uVirtTime = 16000;

    // Called directly, as no timers are run here. VCPU 0 is not armed and gets no timer, VCPU 1
    // expires at 16000 + 50000 = 66000, and VCPU 2 keeps its 1700 because a queued timer is not
    // restarted.
    EXPECT_EQ(Mon::WatchdogStartTimerHandler(16000, 0), 0u);
    EXPECT_FALSE(Mon::TimerIsQueued(&TimerOf(0)));
    ASSERT_TRUE(Mon::TimerIsQueued(&TimerOf(1)));
    EXPECT_EQ(TimerOf(1).ExpirationTime, 16000u + 50000);
    EXPECT_EQ(TimerOf(2).ExpirationTime, 1000u + 700);   // running already
}

TEST_F(Watchdog, TimerFiresIntoTheMaskOnlyForAnArmedVcpu)
{
    LogCapture log;
    int32_t savedLevel = Mon::g_LogLevel;
    Timers().Vcpu[2].bWatchdogArmed = 1;
    // Bit 0 is set beforehand to show that firing adds a bit and keeps the others: 0b001 becomes
    // 0b101.
    Timers().uWatchdogMask = 0b001;

    Mon::g_LogLevel = 0;
    EXPECT_EQ(Mon::WatchdogTimerHandler(0, 1), 0u);
    EXPECT_EQ(Timers().uWatchdogMask, 0b001u);
    EXPECT_EQ(Mon::WatchdogTimerHandler(0, 2), 0u);
    EXPECT_EQ(Timers().uWatchdogMask, 0b101u);
    EXPECT_FALSE(log.Contains("WatchdogTimerHandler"));

    Mon::g_LogLevel = 1;
    Mon::WatchdogTimerHandler(0, 2);
    Mon::g_LogLevel = savedLevel;
    EXPECT_TRUE(log.Contains("[WatchdogTimerHandler] vcpu=2 timeout=50000"));
}

TEST_F(Watchdog, RunningVcpuStandsItsWatchdogDown)
{
    Timers().Vcpu[1].bWatchdogArmed = 1;
    Timers().uWatchdogMask = 0b110;
    Mon::StartTimer(&TimerOf(1), 50000, 0);

    // Undoes all three parts of the VCPU's watchdog: the armed flag, its own mask bit and the
    // queued timer. VCPU 2's bit stays, so 0b110 becomes 0b100.
    Mon::WatchdogVcpuStop(1);
    EXPECT_FALSE(Armed(1));
    EXPECT_EQ(Timers().uWatchdogMask, 0b100u);
    EXPECT_FALSE(Mon::TimerIsQueued(&TimerOf(1)));
}

TEST_F(Watchdog, TimersStopKeepsArmedFlagsAndMask)
{
    Timers().Vcpu[0].bWatchdogArmed = 1;
    Timers().uWatchdogMask = 0b100;
    Mon::StartTimer(&Timers().WatchdogStartTimer, 15000, 0);
    Mon::StartTimer(&TimerOf(0), 50000, 0);
    Mon::StartTimer(&TimerOf(2), 50000, 0);

    // Takes both the start timer and the VCPU timers off the list, whether their VCPU is armed (0)
    // or not (2).
    Mon::WatchdogTimersStop();
    EXPECT_EQ(Timers().bWatchdogEnabled, 0u);
    EXPECT_TRUE(Mon::ListIsEmpty(&Timers().TimerList));
    EXPECT_TRUE(Armed(0));
    EXPECT_EQ(Timers().uWatchdogMask, 0b100u);
}

// VCPU 1 stalled: VCPU 2 waits at the host in steps of 1000 us, still
// running its DPCs, until VCPU 1 shows that it runs; VCPU 1 itself never
// waits.
TEST_F(Watchdog, StalledVcpuParksTheOthersUntilItRuns)
{
    Mon::DpcInitQueues();
    Timers().uWatchdogMask = 0b010;
    // The simulated host holds a halt for 200 us of real time, so the parked VCPU does not spin
    // through its requests.
    OnRequest([](uint32_t, uint32_t reason) {
        if (reason == Mon::HOST_RET_HALT)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    std::atomic<bool> released{false};
    SpawnVcpu(2, [&] {
        Mon::WatchdogWaitForStalledVcpus(2);
        released = true;
    });

    BecomeVcpu(1);
    // Returns at once although bit 1 is set: a VCPU waiting for itself could never go on to clear
    // that bit.
    Mon::WatchdogWaitForStalledVcpus(1);
    EXPECT_TRUE(Requests(1, Mon::HOST_RET_HALT).empty());

    // Only after the first halt is VCPU 2 known to be parked, so the DPC below reaches it during
    // the wait.
    while (Requests(2, Mon::HOST_RET_HALT).empty())
        std::this_thread::yield();
    // Static because the DPC's callback captures nothing, and set separately because a static is
    // initialised only once, even if the test is repeated.
    static std::atomic<bool> dpcRan;
    dpcRan = false;
    // The record is on this stack, so the test must not go on to its end before the DPC has run.
    Mon::DpcRecord dpc;
    Mon::DpcInit(&dpc, [](uint64_t) { dpcRan = true; }, 0);
    Mon::DpcEnqueueToVcpu(&dpc, 2);
    while (!dpcRan)
        std::this_thread::yield();
    EXPECT_FALSE(released);

    // Clears bit 1, the condition VCPU 2 waits on; without it the join would never return.
    Mon::WatchdogVcpuStop(1);
    JoinVcpus();
    EXPECT_TRUE(released);
    for (const HostRequest& r : Requests(2, Mon::HOST_RET_HALT))
        EXPECT_EQ(r.haltTimeout, 1000u);
    // Equal counts mean that VCPU 2's halts were the only requests made.
    EXPECT_EQ(Requests().size(), Requests(2, Mon::HOST_RET_HALT).size());
}

TEST_F(Watchdog, StalledVcpuOutsideTheRunningMaskHoldsNobody)
{
    Timers().uWatchdogMask = 0b010;
    MonState.SmpData.uRunningMask = 0b101;
    // Bit 1 is not in the running mask 0b101, so no stalled VCPU is left to wait for and the call
    // returns without a halt.
    Mon::WatchdogWaitForStalledVcpus(0);
    EXPECT_TRUE(Requests().empty());
}

} // namespace
