// The local APIC timer on virtual time: the period a count gives through
// the bus clock and the divisor, the one-shot, periodic and TSC-deadline
// modes firing at their expiry, the current count, and what the LVT's
// mask, mode and delivery mode do.
#include <gtest/gtest.h>

#include "Core/MonitorMisc.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/GuestTsc.h"
#include "support/Saved.h"
#include "support/TestLapic.h"
#include "time/GuestTimeFixture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

namespace {

constexpr uint32_t kVector = 0x40;
constexpr uint32_t kOneShot = kVector;
constexpr uint32_t kPeriodic = kVector | APIC_LVT_TIMER_PERIODIC;
constexpr uint32_t kDeadline = kVector | APIC_LVT_TIMER_TSC_DEADLINE;

class LapicTimer : public GuestTimeFixture {
protected:
    void SetUp() override
    {
        StartGuestTime(1);
        // A keep-alive far enough out for the jumps of virtual time below.
        Start(keepAlive, 100000000, true);
        MonState.Param.uBusSpeed = 100;
        TestLapic::StartUp(1);
    }
    void TearDown() override
    {
        TestLapic::Clear();
        MonState.System.Vcpu[0] = {};
        GuestTimeFixture::TearDown();
    }

    LOCALAPIC_STATE& Apic() { return g_Lapic[0]; }
    SysTimer& Timer() { return Apic().Timer; }
    void Write(uint32_t offset, uint32_t value) { ASSERT_EQ(APICWrite(0, offset, &value, 4, nullptr), 0u); }
    uint32_t Read(uint32_t offset)
    {
        uint32_t value = 0;
        EXPECT_EQ(APICRead(0, offset, &value, 4, nullptr), 0u);
        return value;
    }
    // Programs the timer and returns its period in microseconds.
    uint64_t Program(uint32_t lvt, uint32_t dcr, uint32_t count)
    {
        Write(XAPIC_LVT_TIMER, lvt);
        Write(XAPIC_TIMER_DCR, dcr);
        Write(XAPIC_TIMER_INITIAL, count);
        EXPECT_TRUE(TimerIsQueued(&Timer()));
        return Timer().ExpirationTime - Vt();
    }
    // Whether the timer's vector was raised since the last look.
    bool TakeRaised()
    {
        const bool raised = Apic().Registers.IRR[kVector / 32] >> (kVector % 32) & 1;
        Apic().Registers.IRR[kVector / 32] = 0;
        return raised;
    }
};

// period = count x divisor / bus MHz, at least 1 us: no truncated quotient
// of bus speed by divisor, so a bus slower than the divisor divides by
// nothing and a count below one microsecond still starts the timer.
TEST_F(LapicTimer, ThePeriodComesFromTheCountTheDivisorAndTheBusSpeed)
{
    struct Row {
        uint32_t bus, dcr, count;
        uint64_t period;
    };
    const Row rows[] = {
        {1000, 0xB, 1000, 1},           {1000, 0xB, 1000000, 1000}, {100, 0x3, 600, 96},
        {100, 0x0, 5, 1},               {100, 0xA, 1000, 1280},     {100, 0xA, 1, 1},
        {1, 0x8, 0xFFFFFFFF, 0xFFFFFFFFull * 32}, {133, 0x9, 13300, 6400}, {100, 0x2, 100, 8},
    };
    for (const Row& r : rows) {
        MonState.Param.uBusSpeed = r.bus;
        EXPECT_EQ(Program(kOneShot, r.dcr, r.count), r.period) << r.bus << " " << r.dcr << " " << r.count;
        EXPECT_EQ(Read(XAPIC_TIMER_INITIAL), r.count);
    }
    Write(XAPIC_TIMER_INITIAL, 0);
    EXPECT_FALSE(TimerIsQueued(&Timer())) << "a count of 0 stops it";
}

TEST_F(LapicTimer, AOneShotTimerFiresOnceAtItsPeriod)
{
    const uint64_t start = Vt();
    ASSERT_EQ(Program(kOneShot, 0xB, 50000), 500u);
    StepTo(start + 499);
    EXPECT_FALSE(TakeRaised());
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), 100u) << "1 us left at 100 ticks a microsecond";
    StepTo(start + 500);
    EXPECT_TRUE(TakeRaised());
    EXPECT_FALSE(TimerIsQueued(&Timer()));
    EXPECT_EQ(Apic().Registers.TMR[kVector / 32], 0u) << "edge";
    EXPECT_EQ(MonState.System.Vcpu[0].bInterruptRequest & 1, 1u);
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), 0u) << "the first read after the expiry";
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), (uint32_t)(TimerGetExpiry(&Timer()) * 100)) << "then the stored time";
    StepTo(start + 1500);
    EXPECT_FALSE(TakeRaised());
}

TEST_F(LapicTimer, APeriodicTimerFiresEveryPeriodUntilTheCountIsZero)
{
    const uint64_t start = Vt();
    ASSERT_EQ(Program(kPeriodic, 0x3, 2500), 400u);     // divide by 16 at 100 MHz
    for (uint64_t n = 1; n <= 3; n++) {
        StepTo(start + 400 * n - 1);
        EXPECT_FALSE(TakeRaised()) << n;
        StepTo(start + 400 * n);
        EXPECT_TRUE(TakeRaised()) << n;
        EXPECT_TRUE(TimerIsQueued(&Timer()));
    }
    // A DCR write changes the current count's scale, not the period.
    StepTo(start + 1300);
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), 0u) << "the first read after an expiry";
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), 300u * 100 / 16);
    Write(XAPIC_TIMER_DCR, 0xB);
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), 300u * 100);
    StepTo(start + 1600);
    EXPECT_TRUE(TakeRaised());
    Write(XAPIC_TIMER_INITIAL, 0);
    StepTo(start + 2000);
    EXPECT_FALSE(TakeRaised());
}

// Masked, the timer keeps expiring, raises nothing, and the next
// current-count read gives 0.
TEST_F(LapicTimer, AMaskedTimerExpiresWithoutRaising)
{
    const uint64_t start = Vt();
    ASSERT_EQ(Program(kPeriodic | APIC_LVT_MASKED, 0xB, 10000), 100u);
    Read(XAPIC_TIMER_CURRENT);
    StepTo(start + 100);
    EXPECT_FALSE(TakeRaised());
    EXPECT_EQ(Apic().bZeroRead, 0u);
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), 0u);
    // Unmasking neither starts nor stops it.
    Write(XAPIC_LVT_TIMER, kPeriodic);
    StepTo(start + 200);
    EXPECT_TRUE(TakeRaised());
}

// Changing the LVT mode stops the timer until the next count.
TEST_F(LapicTimer, AModeChangeStopsTheTimer)
{
    ASSERT_EQ(Program(kOneShot, 0xB, 10000), 100u);
    Write(XAPIC_LVT_TIMER, kOneShot | 0x5);     // same mode, other vector
    EXPECT_TRUE(TimerIsQueued(&Timer()));
    Write(XAPIC_LVT_TIMER, kPeriodic);
    EXPECT_FALSE(TimerIsQueued(&Timer()));
    Write(XAPIC_TIMER_INITIAL, 10000);
    EXPECT_TRUE(TimerIsQueued(&Timer()));
    EXPECT_TRUE(Timer().Flags & SYSTIMER_PERIODIC);
}

TEST_F(LapicTimer, AnNmiTimerSetsTheNmiEventAndAnIllegalVectorTheError)
{
    const uint64_t start = Vt();
    ASSERT_EQ(Program(APIC_DELIVERY_NMI << APIC_LVT_MODE_SHIFT, 0xB, 10000), 100u);
    StepTo(start + 100);
    EXPECT_EQ(MonState.System.Vcpu[0].uReqFlags, VCPU_REQ_NMI);

    Apic().Registers.Error = 0xFE;
    Program(0x05, 0xB, 10000);
    EXPECT_EQ(Apic().Registers.EsrShadow, 0x20u) << "at the LVT write";
    Apic().Registers.EsrShadow = 0;
    Apic().Registers.IRR[0xFE / 32] = 0;
    StepTo(start + 200);
    EXPECT_EQ(Apic().Registers.EsrShadow, 0x20u) << "and at the expiry";
    EXPECT_EQ(Apic().Registers.IRR[0], 0u);
}

// In TSC-deadline mode the timer fires when the guest TSC reaches the
// armed deadline; it then reads 0. Outside that mode the MSR is inert, and
// in it the initial count is.
TEST_F(LapicTimer, ATscDeadlineFiresWhenTheGuestTscReachesIt)
{
    Write(XAPIC_LVT_TIMER, kOneShot);
    APICWriteTscDeadline(0, GetGuestTsc(0) + 1000);
    EXPECT_FALSE(TimerIsQueued(&Timer()));
    EXPECT_EQ(APICReadTscDeadline(0), 0u);

    Write(XAPIC_LVT_TIMER, kDeadline);
    Write(XAPIC_TIMER_INITIAL, 5000);
    EXPECT_FALSE(TimerIsQueued(&Timer())) << "the count is not used";
    EXPECT_EQ(Read(XAPIC_TIMER_CURRENT), 0u);

    const uint64_t start = Vt();
    const uint64_t deadline = GetGuestTsc(0) + 300 * kTicksPerUsec;
    APICWriteTscDeadline(0, deadline);
    EXPECT_EQ(APICReadTscDeadline(0), deadline);
    ASSERT_TRUE(TimerIsQueued(&Timer()));
    const uint64_t expiry = Timer().ExpirationTime;
    EXPECT_EQ(expiry - start, TscToUsec(300 * kTicksPerUsec) + 1) << "not before the deadline";
    StepTo(expiry - 1);
    EXPECT_FALSE(TakeRaised());
    StepTo(expiry);
    EXPECT_TRUE(TakeRaised());
    EXPECT_EQ(APICReadTscDeadline(0), 0u) << "disarmed by the expiry";

    // A deadline already passed fires at the next microsecond; 0 disarms.
    APICWriteTscDeadline(0, 1);
    EXPECT_EQ(Timer().ExpirationTime - Vt(), 1u);
    APICWriteTscDeadline(0, 0);
    EXPECT_FALSE(TimerIsQueued(&Timer()));
    // Leaving the mode disarms.
    APICWriteTscDeadline(0, GetGuestTsc(0) + 1000000);
    Write(XAPIC_LVT_TIMER, kOneShot);
    EXPECT_FALSE(TimerIsQueued(&Timer()));
    Write(XAPIC_LVT_TIMER, kDeadline);
    EXPECT_EQ(APICReadTscDeadline(0), 0u);
}

} // namespace
