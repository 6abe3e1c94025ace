// The HPET through the guest-physical dispatch of its page, on simulated
// virtual time: the counter at 16 ticks a microsecond, periodic, one-shot
// and 32-bit comparators firing when the counter reaches them, legacy
// replacement onto IRQ 0 and 8, FSB messages to a local APIC, the status
// register of level-triggered timers, the lazily updated periodic timers,
// and the accesses it refuses.
#include <cstring>
#include <memory>
#include <random>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/HostLink/Dpc.h"
#include "Core/MonitorOpen.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/Hpet.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "TimeBase.h"
#include "phymem/PhyMemFixture.h"
#include "support/GuestRegs.h"
#include "support/RowState.h"
#include "Emulation/Mainboard/HpetRow.h"
#include "support/TestLapic.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Core/Sare/SareObsolete.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"

using namespace Mon;

namespace {

constexpr uint32_t kPinVector = 0x50;      // IOAPIC pin 20's entry
constexpr uint32_t kFsbVector = 0x65;
constexpr uint64_t kRoute20 = 20ull << HPET_TN_ROUTE_SHIFT;
constexpr uint64_t kAllOnes = ~0ull;

uint64_t TimerReg(uint32_t n, uint32_t reg) { return HPET_REG_TIMER0 + HPET_TIMER_STRIDE * n + reg; }

class Hpet : public PhyMemFixture {
protected:
    void SetUp() override
    {
        Guest g;
        g.platformFlags = PLATFORM_FLAG_HPET | PLATFORM_FLAG_X2APIC;
        g.settings = "kernel.time.update_period=1000;kernel.time.rate_mode=0;kernel.time.coalescing.enabled=0;"
                     "kernel.watchdog.enable=0;";
        Start(g);
        // Virtual time on a clock the test moves.
        SetTscFrequency(kTscHz);
        clock_ = std::make_unique<Host::SimClock>(5000000, kTscHz, 1ull << 36);
        Host::PublishTimeBases(hyp, MAX_VCPUS, *clock_);
        clock_->Advance(1);
        hyp.uVirtTime = 0;
        DpcInitQueues();
        VirtTimeInit();
        MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
        InitTimer(&keepAlive_, [](u64, u64) { return 0u; }, 0, 0, "KeepAlive");
        StartTimer(&keepAlive_, 100000000, SYSTIMER_PERIODIC);

        TestLapic::StartUp(1);
        MonStateShare[0].uVcpuMpState = VCPU_MP_STARTED;
        uint32_t svr = 0x1FF;
        ASSERT_EQ(APICWrite(0, XAPIC_SVR, &svr, 4, nullptr), APIC_STATUS_OK);
        DevIrqLinesReset();
        DeviceStart(PIC_ROW);
        IOAPICInit();
        HpetInit();
        // Pin 20 delivers its vector to VCPU 0.
        SetRedirection(IOAPICPinOfIrq(20), kPinVector);
    }
    void TearDown() override
    {
        for (HPET_TIMER& t : g_HpetState.HpetTimers)
            StopTimer(&t.CmpTimer);
        StopTimer(&keepAlive_);
        TestLapic::Clear();
        DevIrqLinesReset();
        g_HpetState = {};
        g_PicState = {};
        g_IoApicState = {};
        ChipsetHptc() = 0;
        PhyMemFixture::TearDown();
        clock_.reset();
    }

    static HpetState& H() { return g_HpetState; }
    static HPET_TIMER& T(uint32_t n) { return H().HpetTimers[n]; }

    static uint64_t Read(uint64_t offset, uint32_t size = 8)
    {
        uint64_t v = 0;
        PhyMemRead(HPET_BASE + offset, size, &v);
        return v;
    }
    static void Write(uint64_t offset, uint64_t value, uint32_t size = 8)
    {
        PhyMemWrite(HPET_BASE + offset, size, &value);
    }
    // The handler's own answer to one access.
    static uint32_t Status(uint32_t offset, uint32_t size, uint32_t operation)
    {
        uint64_t v = 0;
        return HpetReadWriteFunc(HPET_FIRST_PAGE, offset, &v, size, operation, nullptr);
    }
    static void SetRedirection(uint32_t pin, uint64_t entry)
    {
        for (uint32_t half = 0; half < 2; half++) {
            uint32_t select = 0x10 + 2 * pin + half, value = (uint32_t)(entry >> (32 * half));
            IOAPICReadWriteFunc(IOAPIC_PAGE, 0, &select, 4, PHY_ACCESS_WRITE, nullptr);
            IOAPICReadWriteFunc(IOAPIC_PAGE, 0x10, &value, 4, PHY_ACCESS_WRITE, nullptr);
        }
    }
    // Whether the local APIC of VCPU 0 got the vector since the last look.
    static bool Took(uint32_t vector)
    {
        volatile uint32_t& irr = g_Lapic[0].Registers.IRR[vector / 32];
        const bool raised = (irr >> (vector % 32)) & 1;
        irr = irr & ~(1u << (vector % 32));
        return raised;
    }
    // PIC input 0 and 8 (the legacy replacement's lines), since the last look.
    static bool TookPic(uint32_t irq)
    {
        PicChip& c = irq < 8 ? g_PicState.PicMaster : g_PicState.PicSlave;
        const bool raised = (c.cRegIRR >> (irq % 8)) & 1;
        c.cRegIRR &= ~(1u << (irq % 8));
        return raised;
    }
    uint64_t Vt() { return hyp.uVirtTime; }
    // Virtual time reaches vt in steps that end at vt or at an expiry on
    // the way; the due timers run. The guest owes no work after a timer
    // interrupt here.
    void StepTo(uint64_t vt)
    {
        if (vt >= Vt() + 10)
            hyp.uVirtTime = vt - 10;
        for (int i = 0; i < 100 && Vt() < vt; i++) {
            MonState.SystemTimers.DisableTimeUpdate = 0;
            MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
            MonState.SystemTimers.Vcpu[0].bSkipNextUpdate = 0;
            clock_->Advance(vt - Vt());
            GetTimeUsec(TIME_UPDATE_FORCED);
        }
        ASSERT_EQ(Vt(), vt);
    }
    uint64_t ExpiresIn(uint32_t n) { return T(n).CmpTimer.ExpirationTime - Vt(); }
    void Enable(uint64_t conf = HPET_CONF_ENABLE) { Write(HPET_REG_CONF, conf); }

    std::unique_ptr<Host::SimClock> clock_;
    SysTimer keepAlive_{};
    TestRegs::Scope regs_;
    Saved<u32> mpState0_{MonStateShare[0].uVcpuMpState};
};

// An HPET of an image older than its own records: for the guests that had
// one then (OS family 7) the obsolete block's 10 MHz counter, comparators
// and periods become 16 MHz registers (32-bit ones truncated, the
// capability bits the HPET's own), the timers run from the counter and
// fire; for other guests the HPET is switched off and its page unmapped.
TEST_F(Hpet, AnOlderImagesHpetIsConvertedOrSwitchedOff)
{
    Saved<SareObsoleteStuff> obsolete(SaReObsoleteStuff);
    Saved<MonParamData> param(MonState.Param);
    SaReObsoleteStuff = {};
    SareObsoleteStuff& o = SaReObsoleteStuff;
    o.uHpetConf = HPET_CONF_ENABLE | 0x10;
    o.uHpetCounter = 0x1001;
    o.HpetTimers[2] = {HPET_TN_INT_ENABLE | kRoute20 | HPET_TN_FSB_CAP, 50000};
    o.HpetTimers[3] = {HPET_TN_32BIT, 0x300000000ull};
    o.uHpetPeriodic[4] = 1005;
    MonState.Param.iOsType = 0x0701;
    const uint64_t start = Vt();
    HpetConvertObsolete();
    EXPECT_EQ(H().Conf, HPET_CONF_ENABLE);
    EXPECT_EQ(Read(HPET_REG_COUNTER), 0x1010u);
    EXPECT_EQ(Read(TimerReg(2, HPET_TIMER_COMPARATOR)), 80000u);
    EXPECT_EQ(Read(TimerReg(2, HPET_TIMER_CONF)), 0x00F0000000008020u | HPET_TN_INT_ENABLE | kRoute20);
    EXPECT_EQ(Read(TimerReg(3, HPET_TIMER_COMPARATOR), 4), (uint32_t)(0x300000000ull / 10 * 16));
    EXPECT_EQ(T(4).Period, 1600u);
    EXPECT_STREQ(T(2).CmpTimer.name, "hpet");
    ASSERT_TRUE(TimerIsQueued(&T(2).CmpTimer));
    EXPECT_EQ(ExpiresIn(2), (80000u - 0x1010u + 15) / 16);
    StepTo(start + (80000 - 0x1010 + 15) / 16);
    EXPECT_TRUE(Took(kPinVector)) << "timer 2 fires on pin 20";

    ASSERT_EQ(ChipsetHptc(), 0x80u);
    MonState.Param.iOsType = 0x0801;
    HpetConvertObsolete();
    EXPECT_EQ(ChipsetHptc(), 0u);
    EXPECT_EQ(MonState.Param.uPlatformFlags & PLATFORM_FLAG_HPET, 0u);
    EXPECT_EQ(H().Hptc, 0u) << "the page is the HPET's no more";
}

TEST_F(Hpet, ThePageAfterStartUpAndTheAccessesItRefuses)
{
    EXPECT_EQ(ChipsetHptc(), 0x80u);
    EXPECT_EQ(Read(HPET_REG_CAPS), 0x03B9ACA08086A701u);
    EXPECT_EQ(Read(HPET_REG_CAPS + 4, 4), 0x03B9ACA0u);
    const uint64_t caps[HPET_TIMERS] = {0x00F0000000008030, 0x00F0000000008020, 0x00F0000000008020,
                                        0x00F0000000008020, 0x8020, 0x8020, 0x8020, 0x8020};
    for (uint32_t n = 0; n < HPET_TIMERS; n++) {
        EXPECT_EQ(Read(TimerReg(n, HPET_TIMER_CONF)), caps[n]) << n;
        EXPECT_EQ(Read(TimerReg(n, HPET_TIMER_COMPARATOR)), kAllOnes) << n;
        EXPECT_STREQ(T(n).CmpTimer.name, ("HpetTimer" + std::to_string(n)).c_str());
    }
    struct Row {
        uint32_t offset, size, operation, status;
    };
    const Row rows[] = {
        {0x000, 2, PHY_ACCESS_READ, 0xFFFF},  {0x006, 4, PHY_ACCESS_READ, 0xFFFF}, {0x004, 8, PHY_ACCESS_READ, 0xFFFF},
        {0x008, 4, PHY_ACCESS_READ, 0xFFFF},  {0x118, 4, PHY_ACCESS_READ, 0xFFFF}, {0x200, 4, PHY_ACCESS_READ, 0xFFFF},
        {0x030, 4, PHY_ACCESS_WRITE, 0xFFFF}, {0x118, 8, PHY_ACCESS_WRITE, 0xFFFF}, {0x010, 4, 3, 0xFFFF},
        {0x000, 8, PHY_ACCESS_WRITE, 0},      {0x004, 4, PHY_ACCESS_READ, 0},      {0x1F0, 8, PHY_ACCESS_READ, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Status(r.offset, r.size, r.operation), r.status) << std::hex << r.offset << " " << r.size;
    EXPECT_EQ(Read(HPET_REG_CAPS), 0x03B9ACA08086A701u) << "read-only";
    // The guest reads all ones where the HPET refuses, and the page stays
    // the HPET's.
    EXPECT_EQ(Read(0x008), kAllOnes);
    EXPECT_EQ(Read(0x010, 2), 0xFFFFu);
    EXPECT_EQ(Read(HPET_REG_CAPS + 4, 4), 0x03B9ACA0u);
    // Only the enable and legacy bits of the configuration are kept; its
    // high half is not written.
    Write(HPET_REG_CONF, 0x12);
    EXPECT_EQ(Read(HPET_REG_CONF), 2u);
    Write(HPET_REG_CONF + 4, 1, 4);
    EXPECT_EQ(Read(HPET_REG_CONF), 2u);
}

// The counter runs at 16 ticks a microsecond while enabled; disabled it
// stands and takes writes, and enabling again raises it to a multiple of 16.
TEST_F(Hpet, TheCounterRunsOnlyWhileEnabledAndIsWritableOnlyWhileNot)
{
    const uint64_t start = Vt();
    Enable();
    StepTo(start + 1000);
    EXPECT_EQ(Read(HPET_REG_COUNTER), 16000u);
    Write(HPET_REG_COUNTER, 5);
    EXPECT_EQ(Read(HPET_REG_COUNTER), 16000u) << "not while it runs";
    Write(HPET_REG_CONF, 0);
    StepTo(start + 3000);
    EXPECT_EQ(Read(HPET_REG_COUNTER), 16000u);
    Write(HPET_REG_COUNTER + 4, 1, 4);
    EXPECT_EQ(Read(HPET_REG_COUNTER), 0x100003E80u) << "a 4-byte write at +4 is the high half";
    Write(HPET_REG_COUNTER, 5, 4);
    EXPECT_EQ(Read(HPET_REG_COUNTER), 0x100000005u);
    Enable();
    EXPECT_EQ(Read(HPET_REG_COUNTER), 0x100000010u);
    StepTo(start + 3100);
    EXPECT_EQ(Read(HPET_REG_COUNTER), 0x100000010u + 1600);
    EXPECT_EQ(Read(HPET_REG_COUNTER + 4, 4), 1u);
}

// Timer 0 periodic with comparator and period 16000 (1 ms) through IOAPIC
// pin 20: an interrupt every 1000 us, the comparator moving by the period.
// A comparator write without value-set changes only the period.
TEST_F(Hpet, APeriodicComparatorFiresEveryPeriod)
{
    Write(TimerReg(0, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | HPET_TN_PERIODIC | HPET_TN_VALUE_SET | kRoute20);
    Write(TimerReg(0, HPET_TIMER_COMPARATOR), 16000);
    EXPECT_EQ(T(0).Period, 16000u);
    EXPECT_EQ(Read(TimerReg(0, HPET_TIMER_COMPARATOR)), 16000u);
    EXPECT_EQ(Read(TimerReg(0, HPET_TIMER_CONF)) & HPET_TN_VALUE_SET, 0u) << "value-set clears itself";
    const uint64_t start = Vt();
    Enable();
    EXPECT_STREQ(T(0).IrqInf.name, "hpet_Tn");
    EXPECT_EQ(T(0).IrqInf.ApicInt, 20u);
    for (uint64_t n = 1; n <= 3; n++) {
        StepTo(start + 1000 * n - 1);
        EXPECT_FALSE(Took(kPinVector)) << n;
        StepTo(start + 1000 * n);
        EXPECT_TRUE(Took(kPinVector)) << n;
        EXPECT_EQ(Read(TimerReg(0, HPET_TIMER_COMPARATOR)), 16000u * (n + 1));
    }
    Write(TimerReg(0, HPET_TIMER_COMPARATOR), 32000);
    EXPECT_EQ(T(0).Period, 32000u);
    EXPECT_EQ(Read(TimerReg(0, HPET_TIMER_COMPARATOR)), 64000u);
    StepTo(start + 4000);
    EXPECT_TRUE(Took(kPinVector));
    StepTo(start + 6000);
    EXPECT_TRUE(Took(kPinVector)) << "the new period";
    StepTo(start + 7000);
    EXPECT_FALSE(Took(kPinVector));
}

// Where a one-shot comparator is armed: behind or at the counter a whole
// wrap away (2^64 or 2^32 ticks), otherwise at the next multiple of 16.
TEST_F(Hpet, AOneShotComparatorIsArmedAtItsMultipleOf16OrAWrapAway)
{
    struct Row {
        uint64_t counter, comparator, conf;
        uint64_t usec;
    };
    const Row rows[] = {
        {0, 5, 0, 1},
        {0, 16000, 0, 1000},
        {32, 32, 0, 1ull << 60},
        {32, 32, HPET_TN_32BIT, (0xFFFFFFFFull + 15) / 16},
        {0x100000020, 0x40, HPET_TN_32BIT, 2},
        {64, 16, 0, (0ull - 48) / 16},
    };
    for (const Row& r : rows) {
        Write(HPET_REG_CONF, 0);
        Write(HPET_REG_COUNTER, r.counter);
        Write(TimerReg(2, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | kRoute20 | r.conf);
        Write(TimerReg(2, HPET_TIMER_COMPARATOR), r.comparator);
        Enable();
        EXPECT_EQ(ExpiresIn(2), r.usec) << r.counter << " " << r.comparator;
    }
    // The comparator of 5 at counter 0 fires after a microsecond.
    const uint64_t start = Vt();
    Write(HPET_REG_CONF, 0);
    Write(HPET_REG_COUNTER, 0);
    Write(TimerReg(2, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | kRoute20);
    Write(TimerReg(2, HPET_TIMER_COMPARATOR), 5);
    Enable();
    StepTo(start + 1);
    EXPECT_TRUE(Took(kPinVector));
    EXPECT_EQ(ExpiresIn(2), 1ull << 60) << "then a wrap away";
    // Switching to 32-bit mode cuts the comparator.
    Write(TimerReg(2, HPET_TIMER_COMPARATOR), 0x500000020);
    Write(TimerReg(2, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | kRoute20 | HPET_TN_32BIT);
    EXPECT_EQ(Read(TimerReg(2, HPET_TIMER_COMPARATOR)), 0x20u);
}

// Legacy replacement moves timers 0 and 1 onto IRQ 0 and IRQ 8 and back to
// their routes; a route outside the capability is not taken; only timer 0
// can be periodic.
TEST_F(Hpet, LegacyReplacementAndRouting)
{
    Write(TimerReg(0, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | (5ull << HPET_TN_ROUTE_SHIFT));
    EXPECT_EQ(Read(TimerReg(0, HPET_TIMER_CONF)) & HPET_TN_ROUTE_MASK, 0u) << "route 5 is not allowed";
    Write(TimerReg(0, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | kRoute20);
    Write(TimerReg(1, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | HPET_TN_PERIODIC | (21ull << HPET_TN_ROUTE_SHIFT));
    EXPECT_EQ(Read(TimerReg(1, HPET_TIMER_CONF)) & HPET_TN_PERIODIC, 0u);
    Write(TimerReg(5, HPET_TIMER_CONF), 22ull << HPET_TN_ROUTE_SHIFT);
    EXPECT_EQ(Read(TimerReg(5, HPET_TIMER_CONF)) & HPET_TN_ROUTE_MASK, 0u);
    Write(TimerReg(0, HPET_TIMER_COMPARATOR), 1600);
    Write(TimerReg(1, HPET_TIMER_COMPARATOR), 3200);

    const uint64_t start = Vt();
    Enable(HPET_CONF_ENABLE | HPET_CONF_LEGACY);
    EXPECT_STREQ(T(0).IrqInf.name, "hpet_T0");
    EXPECT_EQ(T(0).IrqInf.ApicInt, 0u);
    EXPECT_STREQ(T(1).IrqInf.name, "hpet_T1");
    EXPECT_EQ(T(1).IrqInf.PicInt, 8u);
    EXPECT_EQ(HpetGeneralConfigActive(), 3u);
    StepTo(start + 100);
    EXPECT_TRUE(TookPic(0));
    EXPECT_FALSE(Took(kPinVector));
    StepTo(start + 200);
    EXPECT_TRUE(TookPic(8));

    Enable(HPET_CONF_ENABLE);
    EXPECT_STREQ(T(0).IrqInf.name, "hpet_Tn");
    EXPECT_EQ(T(0).IrqInf.ApicInt, 20u);
    EXPECT_EQ(T(1).IrqInf.ApicInt, 21u);
    Write(TimerReg(0, HPET_TIMER_COMPARATOR), 16 * 300);
    StepTo(start + 300);
    EXPECT_TRUE(Took(kPinVector));

    // Disabled, no source stays registered.
    Write(HPET_REG_CONF, 0);
    EXPECT_EQ(T(0).IrqInf.PicMask, 0u);
    EXPECT_EQ(T(1).IrqInf.PicMask, 0u);
    EXPECT_EQ(HpetGeneralConfigActive(), 0u);
}

// An FSB message goes to the local APIC its address names, with the vector
// of its data; no IRQ source is taken for it.
TEST_F(Hpet, AnFsbTimerSendsItsMessageToTheLocalApic)
{
    Write(TimerReg(3, HPET_TIMER_FSB), 0xFEE00000ull << 32 | kFsbVector);
    Write(TimerReg(3, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | HPET_TN_FSB | kRoute20);
    Write(TimerReg(3, HPET_TIMER_COMPARATOR), 800);
    const uint64_t start = Vt();
    Enable();
    EXPECT_EQ(T(3).IrqInf.PicMask, 0u);
    StepTo(start + 50);
    EXPECT_TRUE(Took(kFsbVector));
    EXPECT_FALSE(Took(kPinVector));
}

// A level-triggered timer sets its status bit at expiry, also without its
// interrupt; writing the bit clears it, and lowers the line only of a
// timer with a source.
TEST_F(Hpet, LevelTriggeredTimersSetTheirStatusBit)
{
    Write(TimerReg(2, HPET_TIMER_CONF), HPET_TN_LEVEL | kRoute20);
    Write(TimerReg(2, HPET_TIMER_COMPARATOR), 160);
    Write(TimerReg(3, HPET_TIMER_CONF), HPET_TN_LEVEL | HPET_TN_INT_ENABLE | (22ull << HPET_TN_ROUTE_SHIFT));
    Write(TimerReg(3, HPET_TIMER_COMPARATOR), 320);
    const uint64_t start = Vt();
    Enable();
    StepTo(start + 10);
    EXPECT_EQ(Read(HPET_REG_STATUS), 0x4u);
    StepTo(start + 20);
    EXPECT_EQ(Read(HPET_REG_STATUS), 0xCu);
    EXPECT_NE(g_IoApicState.uiActiveIRQ[IOAPICPinOfIrq(22)], 0u) << "timer 3 holds its line";
    Write(HPET_REG_STATUS, 0x4);
    EXPECT_EQ(Read(HPET_REG_STATUS), 0x8u);
    EXPECT_NE(g_IoApicState.uiActiveIRQ[IOAPICPinOfIrq(22)], 0u);
    Write(HPET_REG_STATUS, 0xFF);
    EXPECT_EQ(Read(HPET_REG_STATUS), 0u);
    EXPECT_EQ(g_IoApicState.uiActiveIRQ[IOAPICPinOfIrq(22)], 0u);
}

// A periodic timer without interrupt is parked at its first expiry and
// caught up when the guest looks: its comparator moves past the counter
// and a level-triggered one sets its status. Disabling catches it up too.
TEST_F(Hpet, APeriodicTimerWithoutInterruptIsCaughtUpWhenRead)
{
    Write(TimerReg(0, HPET_TIMER_CONF), HPET_TN_PERIODIC | HPET_TN_VALUE_SET | HPET_TN_LEVEL);
    Write(TimerReg(0, HPET_TIMER_COMPARATOR), 1600);
    const uint64_t start = Vt();
    Enable();
    StepTo(start + 100);
    EXPECT_EQ(H().LazyTimers, 1u);
    EXPECT_FALSE(TimerIsQueued(&T(0).CmpTimer));
    StepTo(start + 1050);
    EXPECT_EQ(Read(HPET_REG_STATUS), 1u);
    EXPECT_EQ(H().LazyTimers, 0u);
    EXPECT_EQ(Read(TimerReg(0, HPET_TIMER_COMPARATOR)), 1600u * 11);
    EXPECT_EQ(ExpiresIn(0), 50u);

    StepTo(start + 1100);
    EXPECT_EQ(H().LazyTimers, 1u);
    Write(HPET_REG_CONF, 0);
    EXPECT_EQ(H().LazyTimers, 0u);
    EXPECT_EQ(Read(TimerReg(0, HPET_TIMER_COMPARATOR)), 1600u * 12);
    EXPECT_FALSE(TimerIsQueued(&T(0).CmpTimer));
}

// Guest accesses of every size at any offset of the page, with virtual
// time moving; the record's invariants hold throughout.
TEST_F(Hpet, ASeededRandomSequenceKeepsTheRegistersConsistent)
{
    std::mt19937_64 rng(0x4E7);
    const uint32_t sizes[] = {1, 2, 4, 8};
    for (int i = 0; i < 20000; i++) {
        SCOPED_TRACE(i);
        const uint64_t pick = rng();
        uint64_t value = rng();
        // Mostly plausible values: small comparators, FSB messages to the
        // local APIC, configurations with few bits.
        if (pick & 0x1000000)
            value &= 0xFFFFF;
        if ((pick >> 26) % 4 == 0)
            value = 0xFEE00000ull << 32 | (value & 0xFF);
        const uint32_t size = sizes[(pick >> 8) % 4];
        const uint32_t offset = (pick & 0x100000) ? (uint32_t)(pick >> 32) % 0x1000 : (uint32_t)(pick >> 32) % 0x200;
        switch (pick % 8) {
        case 0:
            ASSERT_NO_FATAL_FAILURE(StepTo(Vt() + 10 + (pick >> 40) % 5000));
            break;
        case 1:
        case 2:
        case 3: {
            uint64_t read = 0;
            PhyMemRead(HPET_BASE + (offset & ~(size - 1)), size, &read);
            break;
        }
        default:
            PhyMemWrite(HPET_BASE + (offset & ~(size - 1)), size, &value);
            break;
        }
        ASSERT_EQ(H().CapsId, 0x03B9ACA08086A701u);
        ASSERT_EQ(H().Conf & ~3ull, 0u);
        ASSERT_EQ(H().IntSts & ~0xFFull, 0u);
        for (uint32_t n = 0; n < HPET_TIMERS; n++) {
            const HPET_TIMER& t = T(n);
            ASSERT_EQ(t.ConfCaps & 0xFFFFFFFF000080B1ull,
                      (n < 4 ? 0x00F0000000000000ull : 0) | 0x8020 | (n == 0 ? 0x10 : 0))
                << n;
            const uint32_t route = (uint32_t)((t.ConfCaps & HPET_TN_ROUTE_MASK) >> HPET_TN_ROUTE_SHIFT);
            ASSERT_TRUE(route == 0 || (n < 4 && route >= 20 && route <= 23)) << n << " " << route;
            const bool source = (H().Conf & HPET_CONF_ENABLE) && (t.ConfCaps & HPET_TN_INT_ENABLE) &&
                                !(t.ConfCaps & HPET_TN_FSB);
            ASSERT_EQ(t.IrqInf.PicMask != 0, source) << n;
            if (t.ConfCaps & HPET_TN_32BIT) {
                ASSERT_LE(t.Comparator, 0xFFFFFFFFull) << n;
            }
        }
        ASSERT_EQ(g_Lapic[0].Registers.IRR[0] & 0xFFFF, 0u);
    }
    EXPECT_EQ(Read(HPET_REG_CAPS), 0x03B9ACA08086A701u) << "the page is still the HPET's";
}

// Whatever the guest programmed and whatever fired, a machine reset leaves
// the registers as the start-up did: no source registered, no timer
// queued, nothing delivered later, and the page where the chipset put it.
TEST_F(Hpet, AMachineResetReturnsTheRegistersToTheirStartUpState)
{
    const std::vector<uint8_t> fresh = RowStateBytes(HPET_ROW);
    Write(TimerReg(0, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | HPET_TN_PERIODIC | HPET_TN_VALUE_SET);
    Write(TimerReg(0, HPET_TIMER_COMPARATOR), 1600);
    Write(TimerReg(2, HPET_TIMER_CONF), HPET_TN_INT_ENABLE | HPET_TN_LEVEL | kRoute20);
    Write(TimerReg(2, HPET_TIMER_COMPARATOR), 3200);
    Write(TimerReg(3, HPET_TIMER_FSB), 0xFEE0000000000041ull);
    const uint64_t start = Vt();
    Enable(HPET_CONF_ENABLE | HPET_CONF_LEGACY);
    StepTo(start + 300);
    ASSERT_TRUE(TookPic(0));
    ASSERT_NE(Read(HPET_REG_STATUS), 0u);
    ASSERT_NE(RowStateBytes(HPET_ROW), fresh);
    Took(kPinVector);

    DevicesMachineReset();

    EXPECT_TRUE(RowStateIs(HPET_ROW, fresh));
    EXPECT_EQ(HpetGeneralConfigActive(), 0u);
    for (uint32_t n = 0; n < HPET_TIMERS; n++)
        EXPECT_FALSE(TimerIsQueued(&T(n).CmpTimer)) << n;
    StepTo(start + 1000);
    EXPECT_FALSE(TookPic(0));
    EXPECT_FALSE(Took(kPinVector));
    EXPECT_EQ(Read(HPET_REG_CAPS), H().CapsId);
}

} // namespace
