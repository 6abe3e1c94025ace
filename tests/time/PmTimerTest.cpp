// The ACPI PM timer: the counter formula over virtual time, its overflows,
// the asynchronous mode over the guest TSC, and the switches between them.
#include <gtest/gtest.h>

#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"
#include "Core/Time/PmTimer.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/GuestTsc.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "support/BufferHost.h"
#include "time/GuestTimeFixture.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Emulation/Mainboard/Devices.h"

namespace {

using Mon::MonState;
using Mon::PM_TIMER_PERIOD_USEC;

constexpr uint32_t kOverflowBit = 0x800000;

class PmTimer : public GuestTimeFixture {
protected:
    // The power-management start-up claims ports: the port table takes its
    // pages from the pool.
    void SetUp() override { TestHost::InstallPagePool(); }
    void TearDown() override
    {
        Mon::StopTimer(&PmTimerRecord());
        Mon::IoPortTableReset();
        Mon::DevIrqLinesReset();
        GuestTimeFixture::TearDown();
    }

    void StartPm(uint32_t vcpus = 1)
    {
        StartGuestTime(vcpus);
        // A keep-alive far enough out for the jumps of virtual time below.
        Start(keepAlive, 100000000, true);
        Mon::DeviceStart(Mon::POWERMAN_ROW);
    }

    Mon::PowerManState& Pm() { return Mon::g_PowerManState; }
    Mon::SysTimer& PmTimerRecord() { return Pm().PMTimer; }

    // Native RDTSC with an invariant TSC: the guest TSC is the one at the
    // last guest exit.
    void GoNative()
    {
        MonState.Tsc.bNativeRdtscEnabled = 1;
        MonState.Tsc.bInvariantTsc = 1;
        MonState.Param.bEnableAsyncPMTimer = 1;
        MonState.Tsc.Vcpu[0].u64AsyncGuestTSC = 1ull << 40;
    }
};

TEST_F(PmTimer, CounterFollowsVirtualTimeAndOverflowsToggleItsBase)
{
    StartPm();
    Mon::PmTimerSetActive(1);
    ASSERT_TRUE(Mon::TimerIsQueued(&PmTimerRecord()));
    EXPECT_EQ(PmTimerRecord().InitCounter, PM_TIMER_PERIOD_USEC);

    hyp.uVirtTime = 1171742;
    Mon::PmTimerSync();
    EXPECT_EQ(Pm().ACPIState.PM1_TMR, 4194303u);

    StepTo(PM_TIMER_PERIOD_USEC - 1);
    EXPECT_EQ(Pm().ACPIState.PM1_TMR, 8388602u);   // every step keeps it current
    StepTo(PM_TIMER_PERIOD_USEC);
    EXPECT_EQ(Pm().uiPMTimerCounterBase, kOverflowBit);
    EXPECT_EQ(Pm().ACPIState.PM1_TMR, kOverflowBit);
    EXPECT_EQ(Pm().ACPIState.PM1_STS & Mon::PM1_STS_TMR, Mon::PM1_STS_TMR);
    StepTo(2 * PM_TIMER_PERIOD_USEC);
    EXPECT_EQ(Pm().uiPMTimerCounterBase, 0u);
    EXPECT_EQ(Pm().ACPIState.PM1_TMR, 0u);
}

TEST_F(PmTimer, AcpiOffStopsTheTimer)
{
    StartPm();
    Mon::PmTimerSetActive(1);
    Mon::PmTimerSetActive(0);
    EXPECT_FALSE(Mon::TimerIsQueued(&PmTimerRecord()));
    StepTo(3 * PM_TIMER_PERIOD_USEC);
    EXPECT_EQ(Pm().ACPIState.PM1_TMR, 0u);
}

TEST_F(PmTimer, AsynchronousOnlyWhenTheGuestTscIsNativeAndConsistent)
{
    struct Case {
        const char* what;
        uint32_t vcpus, native, enabled, paravirt, syncTsc;
        bool async;
    } cases[] = {
        {"one VCPU", 1, 1, 1, 0, 0, true},
        {"synchronised VCPUs", 2, 1, 1, 0, 1, true},
        {"unsynchronised VCPUs", 2, 1, 1, 0, 0, false},
        {"emulated TSC", 1, 0, 1, 0, 0, false},
        {"switched off", 1, 1, 0, 0, 0, false},
        {"paravirtual clock", 1, 1, 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartPm(c.vcpus);
        GoNative();
        MonState.Tsc.bNativeRdtscEnabled = c.native;
        MonState.Param.bEnableAsyncPMTimer = c.enabled;
        MonState.Param.bSyncTsc = c.syncTsc;
        Timers().ParavirtGuestClock = c.paravirt;
        Mon::PmTimerSetActive(1);
        EXPECT_EQ(MonState.bAsyncPmTimerEnabled, c.async ? 1u : 0u);
        EXPECT_EQ(Mon::TimerIsQueued(&PmTimerRecord()), !c.async);
        if (c.async) {
            EXPECT_EQ(MonState.u64AsyncPmTime, Mon::GetGuestTsc(0));
        }
        TearDown();
    }
}

// A guest-TSC jump of five periods signals one overflow per step and moves
// the counter by less than two periods in the first; the following steps
// account the rest, one overflow each, until the counter is back in step
// with the guest TSC.
TEST_F(PmTimer, AsynchronousCounterFollowsTheGuestTscOneOverflowAStep)
{
    StartPm();
    GoNative();
    Mon::PmTimerSetActive(1);
    ASSERT_EQ(MonState.bAsyncPmTimerEnabled, 1u);
    uint64_t start = MonState.u64AsyncPmTime;
    MonState.Tsc.Vcpu[0].u64AsyncGuestTSC = start + 5 * PM_TIMER_PERIOD_USEC * kTicksPerUsec + 7;

    // One step per overflow; the counter went from 0 to one period and
    // almost a second one.
    struct Step {
        uint32_t base, counter;
        bool overflow;
    } steps[] = {
        {kOverflowBit, kOverflowBit + 8388602, true}, {0, 8388602, true}, {kOverflowBit, kOverflowBit + 8388602, true},
        {0, 8388602, true}, {kOverflowBit, kOverflowBit, true}, {kOverflowBit, kOverflowBit, false},
    };
    uint64_t vt = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(vt);
        Pm().ACPIState.PM1_STS = 0;
        StepTo(vt += 100);
        EXPECT_EQ(Pm().ACPIState.PM1_STS, s.overflow ? Mon::PM1_STS_TMR : 0);
        EXPECT_EQ(Pm().uiPMTimerCounterBase, s.base);
        EXPECT_EQ(Pm().ACPIState.PM1_TMR, s.counter);
    }
    // Back in step: the fraction of a microsecond stays unaccounted.
    EXPECT_EQ(MonState.u64AsyncPmTime, start + 5 * PM_TIMER_PERIOD_USEC * kTicksPerUsec);
}

TEST_F(PmTimer, LeavingAsynchronousModeKeepsThePhase)
{
    StartPm();
    GoNative();
    Mon::PmTimerSetActive(1);
    ASSERT_EQ(MonState.bAsyncPmTimerEnabled, 1u);
    PmTimerRecord().ExpirationTime = 1000000;
    hyp.uVirtTime = 5000;
    Mon::PmTimerSync();
    EXPECT_EQ(Pm().ACPIState.PM1_TMR, 4809061u);

    Mon::NativeRdtscOff(0);
    EXPECT_EQ(MonState.bAsyncPmTimerEnabled, 0u);
    ASSERT_TRUE(Mon::TimerIsQueued(&PmTimerRecord()));
    EXPECT_EQ(PmTimerRecord().ExpirationTime, 1005000u);
    EXPECT_EQ(PmTimerRecord().InitCounter, PM_TIMER_PERIOD_USEC);
    StepTo(1005000);
    EXPECT_EQ(Pm().uiPMTimerCounterBase, kOverflowBit);
    EXPECT_EQ(PmTimerRecord().ExpirationTime, 1005000 + PM_TIMER_PERIOD_USEC);

    // Off while asynchronous, the timer stays off when native RDTSC ends.
    Mon::PmTimerSetActive(0);
    Mon::PmTimerSetActive(1);
    MonState.Tsc.bNativeRdtscEnabled = 1;
    Mon::NativeRdtscOn(0);
    ASSERT_EQ(MonState.bAsyncPmTimerEnabled, 1u);
    Mon::PmTimerSetActive(0);
    Mon::NativeRdtscOff(0);
    EXPECT_FALSE(Mon::TimerIsQueued(&PmTimerRecord()));
}

TEST_F(PmTimer, CounterBeyondAPeriodAborts)
{
    StartPm();
    GoNative();
    Mon::PmTimerSetActive(1);
    PmTimerRecord().ExpirationTime = PM_TIMER_PERIOD_USEC + 5;
    auto r = CatchAbort([] { Mon::PmTimerSync(); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PM timer counter=0xffffffff overflow");
}

} // namespace
