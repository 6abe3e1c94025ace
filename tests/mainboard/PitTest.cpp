// The 8254 PIT and port 0x61 through the port dispatch, on simulated
// virtual time: IRQ 0 in modes 0, 2 and 3 at the times the counts give,
// the counts, latches and read-back status the guest reads, the timer-2
// gate and the refresh toggle of port 0x61, the HPET's suppression of IRQ
// 0, and the speaker pass-through to the host's own ports.
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Emulation/Mainboard/PitRow.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/MonitorOpen.h"
#include "Core/Time/TransitionTiming.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/Pit.h"
#include "Platform.h"
#include "support/BufferHost.h"
#include "support/GuestRegs.h"
#include "support/RowState.h"
#include "support/TestLapic.h"
#include "support/Saved.h"
#include "time/GuestTimeFixture.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/HpetState.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

// Ticks of the 1193182 Hz clock and their period in microseconds.
constexpr uint32_t kCount10ms = 11932;     // 10000 us
constexpr uint64_t kPeriod10ms = 10000;

// The host's speaker ports as the port bus sees them.
class HostSpeakerPorts : public Plat::PortDevice {
public:
    struct Access {
        uint16_t port;
        bool write;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };
    explicit HostSpeakerPorts(uint16_t first) : first_(first) {}
    uint32_t PortRead(uint16_t offset, unsigned) override
    {
        log.push_back({(uint16_t)(first_ + offset), false, port61});
        return port61;
    }
    void PortWrite(uint16_t offset, unsigned, uint32_t value) override
    {
        log.push_back({(uint16_t)(first_ + offset), true, value});
        if (first_ + offset == 0x61)
            port61 = (uint8_t)value;
    }
    std::vector<Access> log;
    uint8_t port61 = 0xF0;

private:
    uint16_t first_;
};

class Pit : public GuestTimeFixture {
protected:
    void SetUp() override
    {
        TestHost::InstallPagePool();
        StartGuestTime(1);
        DevIrqLinesReset();
        IoPortTableReset();
        DeviceStart(PIC_ROW);
        IOAPICInit();
        DeviceStart(PIT_ROW);
    }
    void TearDown() override
    {
        for (PIT_CHANNEL& ch : State().aPitChannel)
            StopTimer(&ch.PitTimer);
        SetSpeakerSetting(0);
        g_HpetState.Conf = 0;
        IoPortTableReset();
        DevIrqLinesReset();
        g_PitState = {};
        g_PicState = {};
        g_IoApicState = {};
        GuestTimeFixture::TearDown();
    }

    static PitStateRecord& State() { return g_PitState; }
    static PIT_CHANNEL& Ch(uint32_t i) { return State().aPitChannel[i]; }
    static void SetSpeakerSetting(uint32_t on)
    {
        memcpy(MonState.DeviceConfig.Bytes + DEVCFG_SPEAKER_PASSTHROUGH, &on, sizeof on);
    }

    static void Out(uint16_t port, uint8_t value)
    {
        uint32_t v = value;
        IoPortWrite(port, 1, &v, 1);
    }
    static uint8_t In(uint16_t port)
    {
        uint32_t v = 0;
        IoPortRead(port, 1, &v, 1);
        return (uint8_t)v;
    }
    // Mode m on counter c, low byte then high byte, and the count.
    static void Program(uint32_t c, uint32_t mode, uint32_t count)
    {
        Out(0x43, (uint8_t)(c << 6 | 0x30 | mode << 1));
        Out(0x40 + c, (uint8_t)count);
        Out(0x40 + c, (uint8_t)(count >> 8));
    }
    static uint32_t ReadWord(uint32_t c)
    {
        const uint32_t low = In(0x40 + c);
        return low | (uint32_t)In(0x40 + c) << 8;
    }
    static uint32_t LatchedWord(uint32_t c)
    {
        Out(0x43, (uint8_t)(c << 6));
        return ReadWord(c);
    }
    // Whether IRQ 0 was raised since the last look.
    static bool TakeIrq0()
    {
        const bool raised = g_PicState.PicMaster.cRegIRR & 1;
        g_PicState.PicMaster.cRegIRR &= ~1;
        return raised;
    }
    uint64_t ExpiresIn(uint32_t c) { return Ch(c).PitTimer.ExpirationTime - Vt(); }
    // Counter 0 in mode 2 every 10 ms, with room for five kept ticks;
    // Periods(n) moves virtual time n periods on.
    void StartKeptTicks()
    {
        Timers().uBacklogLimit = 5 * kPeriod10ms;
        Program(0, 2, kCount10ms);
        next_ = Vt();
    }
    void Periods(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            StepTo(next_ += kPeriod10ms);
    }
    uint64_t next_ = 0;

    TestRegs::Scope regs_;
};

// The count of left microseconds of a timer.
constexpr uint32_t CountOf(uint64_t usec) { return (uint32_t)(usec * 1193182 / 1000000); }

TEST_F(Pit, AfterStartUpTheCountersHoldAFullCountAndNothingRuns)
{
    for (uint32_t c = 0; c < 3; c++) {
        EXPECT_EQ(In(0x40 + c), 0x00) << c;
        EXPECT_EQ(In(0x40 + c), 0x00) << c;
        EXPECT_FALSE(TimerIsQueued(&Ch(c).PitTimer));
    }
    EXPECT_EQ(In(0x43), 0xB6);
    EXPECT_STREQ(Ch(2).PitTimer.name, "PitTimer2");
    StepTo(Vt() + 100000);
    EXPECT_FALSE(TakeIrq0()) << "IRQ 0 stays quiet until a count is written";
}

// A count's period: n x 1000000 / 1193182 us, at least 1; a count of 0
// is 0x10000; mode 3 runs half periods.
TEST_F(Pit, TheTimerPeriodComesFromTheCount)
{
    struct Row {
        uint32_t mode, count;
        uint64_t period;
    };
    const Row rows[] = {
        {2, kCount10ms, kPeriod10ms}, {2, 1, 1},      {0, 0, 54925},          {2, 0, 54925},
        {3, kCount10ms, 5000},        {3, 3, 1},      {4, 1193, 999},        {3, 0, 27462},
    };
    for (const Row& r : rows) {
        Out(0x43, 0x34);     // stop whatever runs
        Program(0, r.mode, r.count);
        ASSERT_TRUE(TimerIsQueued(&Ch(0).PitTimer)) << r.mode << " " << r.count;
        EXPECT_EQ(ExpiresIn(0), r.period) << r.mode << " " << r.count;
        EXPECT_EQ(Ch(0).InCounter, r.count ? r.count : 0x10000u);
    }
}

TEST_F(Pit, Mode2RaisesIrq0EveryPeriodAndTakesANewCountAtTheNextExpiry)
{
    const uint64_t start = Vt();
    Program(0, 2, kCount10ms);
    for (uint64_t n = 1; n <= 3; n++) {
        StepTo(start + kPeriod10ms * n - 1);
        EXPECT_FALSE(TakeIrq0()) << n;
        StepTo(start + kPeriod10ms * n);
        EXPECT_TRUE(TakeIrq0()) << n;
    }
    // Written while running: the current period ends as it was.
    Out(0x40, (uint8_t)(2 * kCount10ms));
    Out(0x40, (uint8_t)(2 * kCount10ms >> 8));
    StepTo(start + 4 * kPeriod10ms);
    EXPECT_TRUE(TakeIrq0());
    StepTo(start + 5 * kPeriod10ms);
    EXPECT_FALSE(TakeIrq0());
    StepTo(start + 6 * kPeriod10ms);
    EXPECT_TRUE(TakeIrq0());
}

// OUT toggles at each half period; IRQ 0 comes on its rising edge only.
TEST_F(Pit, Mode3RaisesIrq0OncePerFullPeriod)
{
    const uint64_t start = Vt();
    Program(0, 3, kCount10ms);
    StepTo(start + 5000);
    EXPECT_FALSE(TakeIrq0());
    EXPECT_FALSE(Ch(0).Flags & PIT_OUT);
    StepTo(start + 10000);
    EXPECT_TRUE(TakeIrq0());
    EXPECT_TRUE(Ch(0).Flags & PIT_OUT);
    StepTo(start + 15000);
    EXPECT_FALSE(TakeIrq0());
    StepTo(start + 20000);
    EXPECT_TRUE(TakeIrq0());
    // The count runs down twice as fast as the timer's half period.
    StepTo(start + 22500);
    EXPECT_EQ(LatchedWord(0), 2 * CountOf(2500));
}

// A tick whose IRQ 0 edge finds the last one still requested is kept and
// requested again at an acknowledge, so a guest that takes its interrupts
// late still gets every one; no more are kept than the time service's
// catch-up budget of one window covers. A masked input keeps nothing, and
// a new mode drops what was kept.
TEST_F(Pit, TicksThatFindIrq0StillRequestedComeAtLaterAcknowledges)
{
    for (auto [port, value] : {std::pair{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01}, {0x21, 0xFE}})
        Out((uint16_t)port, (uint8_t)value);
    // IRQ 0 acknowledged by the poll command, each time with its EOI, until
    // nothing is requested.
    auto served = [] {
        uint32_t n = 0;
        for (; n < 100; n++) {
            Out(0x20, 0x0C);
            const uint8_t poll = In(0x20);
            if (poll != 0x80) {
                EXPECT_EQ(poll, 0);
                break;
            }
            Out(0x20, 0x20);
        }
        return n;
    };
    StartKeptTicks();
    Periods(4);
    EXPECT_EQ(served(), 4u);
    Periods(9);
    EXPECT_EQ(served(), 6u) << "one requested and five kept";
    Periods(2);
    EXPECT_EQ(served(), 2u);

    Out(0x21, 0xFF);
    Periods(4);
    Out(0x21, 0xFE);
    EXPECT_EQ(served(), 1u) << "a masked input latches one request";

    Periods(4);
    next_ = Vt();
    Program(0, 2, kCount10ms);
    EXPECT_EQ(served(), 1u) << "the new mode drops the kept ticks";
}

// The same through the IOAPIC, by the routes of IRQ 0 a guest may choose:
// its own pin with the 8259A masked, the 8259A passing it to its output on
// input 0 in fixed mode (no processor acknowledges the chip then), or input
// 0 with the 8259A masked, where the firmware's MP table places IRQ 0 (a
// Linux guest on the KVM interface trusts the table; before, its timer
// never ticked there). A tick whose edge finds IRQ 0's vector still
// requested at the local APIC is kept and requested again when the local
// APIC puts the vector in service. A masked entry keeps nothing; an edge
// alone at a masked entry is lost.
TEST_F(Pit, TicksThatFindTheIoApicVectorStillRequestedComeAtLaterAcknowledges)
{
    struct Route {
        const char* what;
        uint32_t pin;
        uint8_t picMask;
        uint32_t servedAfterMask;
    } routes[] = {{"IRQ 0's own pin", 2, 0xFF, 1}, {"the 8259A's output", 0, 0xFE, 1}, {"input 0 itself", 0, 0xFF, 0}};
    constexpr uint32_t kVector = 0x30;
    auto setEntry = [](uint32_t pin, uint32_t low) {
        for (auto [index, value] : {std::pair{0x11 + 2 * pin, 0u}, {0x10 + 2 * pin, low}}) {
            IOAPICReadWriteFunc(IOAPIC_PAGE, 0, &index, 4, PHY_ACCESS_WRITE, nullptr);
            IOAPICReadWriteFunc(IOAPIC_PAGE, 0x10, &value, 4, PHY_ACCESS_WRITE, nullptr);
        }
    };
    auto served = [] {
        uint32_t n = 0;
        for (; n < 100; n++) {
            const int32_t vector = APICAcknowledgeInterrupt(0);
            if (vector < 0)
                break;
            EXPECT_EQ(vector, (int32_t)kVector);
            const uint32_t zero = 0;
            APICWrite(0, XAPIC_EOI, &zero, 4, nullptr);
        }
        return n;
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        TestLapic::StartUp(1);
        uint32_t svr = 0;
        APICRead(0, XAPIC_SVR, &svr, 4, nullptr);
        svr |= APIC_SVR_ENABLE;
        ASSERT_EQ(APICWrite(0, XAPIC_SVR, &svr, 4, nullptr), APIC_STATUS_OK);
        // The guest masks the virtual wire: nothing acknowledges the 8259A.
        uint32_t lint0 = APIC_LVT_MASKED | 0x700;
        ASSERT_EQ(APICWrite(0, XAPIC_LVT_LINT0, &lint0, 4, nullptr), APIC_STATUS_OK);
        for (auto [port, value] : {std::pair{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x03}, {0x21, r.picMask}})
            Out((uint16_t)port, (uint8_t)value);
        setEntry(r.pin, kVector);

        StartKeptTicks();
        Periods(4);
        EXPECT_EQ(served(), 4u);
        Periods(9);
        EXPECT_EQ(served(), 6u) << "one requested and five kept";

        setEntry(r.pin, kVector | IOAPIC_RTE_MASKED);
        Periods(4);
        setEntry(r.pin, kVector);
        EXPECT_EQ(served(), r.servedAfterMask) << "a masked entry delivers its pin's held request once";
        EXPECT_EQ(g_PitState.uLateTicks, 0u);
        TestLapic::Clear();
    }
}

// OUT goes low at the control word and the count, high at terminal count
// with one IRQ 0; then the count runs free from 0xFFFF down, wrapping every
// 54925 us.
TEST_F(Pit, Mode0InterruptsOnceAtTerminalCountAndThenRunsFree)
{
    const uint64_t start = Vt();
    Out(0x43, 0x30);
    EXPECT_FALSE(Ch(0).Flags & PIT_OUT);
    Program(0, 0, kCount10ms);
    StepTo(start + 4000);
    EXPECT_EQ(LatchedWord(0), CountOf(6000));
    Out(0x43, 0xE2);     // read back counter 0's status
    EXPECT_EQ(In(0x40), 0x30) << "OUT low, low then high byte, mode 0";
    StepTo(start + kPeriod10ms);
    EXPECT_TRUE(TakeIrq0());
    Out(0x43, 0xE2);
    EXPECT_EQ(In(0x40), 0xB0) << "OUT high at terminal count";
    EXPECT_EQ(ReadWord(0), 0xFFFFu);
    struct Row {
        uint64_t after;
        uint32_t count;
    };
    for (const Row& r : {Row{925, 64431}, Row{54920, 5}, Row{54925, 0xFFFF}, Row{54935, 65523}, Row{64925, 53603}}) {
        StepTo(start + kPeriod10ms + r.after);
        EXPECT_EQ(ReadWord(0), r.count) << r.after;
    }
    EXPECT_FALSE(TakeIrq0()) << "once only";
    // A new count makes OUT low again and counts anew.
    Program(0, 0, kCount10ms);
    EXPECT_FALSE(Ch(0).Flags & PIT_OUT);
    EXPECT_EQ(ExpiresIn(0), kPeriod10ms);
}

TEST_F(Pit, LatchesHoldTheCountUntilItIsRead)
{
    const uint64_t start = Vt();
    Program(0, 2, kCount10ms);
    StepTo(start + 5000);
    const uint32_t at5000 = CountOf(5000);
    Out(0x43, 0x00);
    StepTo(start + 6000);
    Out(0x43, 0x00);     // a second latch changes nothing
    EXPECT_EQ(ReadWord(0), at5000);

    // A latch between the two bytes of a read starts the next read anew.
    StepTo(start + 7000);
    const uint8_t low = In(0x40);
    EXPECT_EQ(low, (uint8_t)CountOf(3000));
    StepTo(start + 8000);
    Out(0x43, 0x00);
    EXPECT_EQ(ReadWord(0), CountOf(2000));

    // Low-byte-only and high-byte-only access.
    Out(0x43, 0x14);
    Out(0x40, 0x80);
    EXPECT_EQ(Ch(0).InCounter, 0x80u);
    Out(0x43, 0x24);
    Out(0x40, 0x12);
    EXPECT_EQ(Ch(0).InCounter, 0x1200u);
    Out(0x43, 0x00);
    const uint64_t period = 0x1200ull * 1000000 / 1193182;
    EXPECT_EQ(ExpiresIn(0), period);
    StepTo(Vt() + 1000);
    EXPECT_EQ(In(0x40), (uint8_t)(CountOf(period) >> 8)) << "the high byte of the latched count";
    EXPECT_EQ(In(0x40), (uint8_t)(CountOf(period - 1000) >> 8)) << "then the live one";
}

// With a status and a count latched by one read-back, the first read is
// the status and the next ones the count; a status already latched stays.
TEST_F(Pit, ReadBackLatchesStatusAndCount)
{
    const uint64_t start = Vt();
    Program(0, 2, kCount10ms);
    Program(1, 3, kCount10ms);
    StepTo(start + 2500);
    Out(0x43, 0xC6);     // counts and status of counters 0 and 1
    StepTo(start + 3000);
    Out(0x43, 0xE4);     // status of counter 1 again: kept
    EXPECT_EQ(In(0x40), 0xB4) << "OUT high, word access, mode 2";
    EXPECT_EQ(ReadWord(0), CountOf(7500));
    EXPECT_EQ(In(0x41), 0xB6);
    EXPECT_EQ(ReadWord(1), 2 * CountOf(2500));
    EXPECT_EQ(In(0x43), 0xE4) << "port 0x43 reads the last control byte";
    // BCD is recorded and reported.
    Out(0x43, 0x35);
    Out(0x43, 0xE2);
    EXPECT_EQ(In(0x40), 0xB5);
}

// Successive reads show the refresh toggle 1, 0, 0, 0, 1 and counter 2's
// OUT; the gate reaches counter 2 only once a count was written, and a
// rising edge reloads a periodic count at once.
TEST_F(Pit, Port61ShowsTheRefreshToggleAndCounter2AndDrivesItsGate)
{
    uint8_t seen[5];
    for (uint8_t& s : seen)
        s = In(0x61);
    const uint8_t expected[5] = {0x30, 0x20, 0x20, 0x20, 0x30};
    EXPECT_EQ(memcmp(seen, expected, 5), 0) << (int)seen[0] << " " << (int)seen[1] << " " << (int)seen[3];
    uint32_t wide = 0;
    IoPortRead(0x61, 4, &wide, 1);
    EXPECT_EQ(wide >> 8, 0xFFFFFFu);

    Out(0x43, 0xB0);     // counter 2, mode 0: OUT low
    EXPECT_EQ(In(0x61) & 0x20, 0);
    Out(0x61, 0xF1);
    EXPECT_EQ(State().Port61h & 0xCF, 0x01) << "bits 4-7 are not written";
    EXPECT_FALSE(TimerIsQueued(&Ch(2).PitTimer)) << "no count yet: the gate is only recorded";
    EXPECT_TRUE(Ch(2).Flags & PIT_GATE);
    Out(0x42, (uint8_t)kCount10ms);
    Out(0x42, (uint8_t)(kCount10ms >> 8));
    EXPECT_EQ(ExpiresIn(2), kPeriod10ms);

    const uint64_t start = Vt();
    Out(0x61, 0x00);
    Program(2, 3, kCount10ms);
    EXPECT_FALSE(TimerIsQueued(&Ch(2).PitTimer)) << "gate low";
    EXPECT_EQ(Ch(2).CurCounter, kCount10ms & ~1u);
    Out(0x61, 0x01);
    EXPECT_EQ(ExpiresIn(2), 5000u);
    StepTo(start + 2000);
    Out(0x61, 0x00);
    EXPECT_FALSE(TimerIsQueued(&Ch(2).PitTimer));
    EXPECT_TRUE(Ch(2).Flags & PIT_OUT) << "a falling gate sets OUT in mode 3";
    Out(0x61, 0x01);
    EXPECT_EQ(ExpiresIn(2), 5000u) << "the rising edge reloads the full count";
    StepTo(start + 7000);
    EXPECT_EQ(In(0x61) & 0x20, 0) << "OUT low for the second half";
    EXPECT_FALSE(TakeIrq0()) << "counter 2 raises nothing";
}

// A count starts from virtual time brought up to date: host time that
// passed since the last update is taken first, so that a guest reading the
// time right after (as a TSC calibration does) does not find part of the
// count already gone. Both ways of starting counter 2: the count written
// with the gate high, and the gate opened on a written count.
TEST_F(Pit, ACountStartsFromVirtualTimeBroughtUpToDate)
{
    struct Case {
        const char* what;
        std::function<void()> start;
    } const cases[] = {
        {"count written", [] { Out(0x61, 0x01); Program(2, 0, kCount10ms); }},
        {"gate opened", [] { Out(0x61, 0x00); Program(2, 0, kCount10ms); Out(0x61, 0x01); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Out(0x61, 0x00);
        Timers().Vcpu[0].bSkipNextUpdate = 0;
        const uint64_t before = Vt();
        Advance(300);
        c.start();
        EXPECT_EQ(Vt(), before + 300);
        EXPECT_EQ(ExpiresIn(2), kPeriod10ms);
    }
}

// While the HPET is enabled or routes its legacy replacement, counter 0
// keeps counting but raises no IRQ 0.
TEST_F(Pit, NoIrq0WhileTheHpetTakesItOver)
{
    const uint64_t start = Vt();
    Program(0, 2, kCount10ms);
    for (uint64_t conf : {1ull, 2ull, 3ull, 0ull}) {
        g_HpetState.Conf = conf;
        StepTo(Vt() + kPeriod10ms);
        EXPECT_EQ(TakeIrq0(), conf == 0) << conf;
    }
    EXPECT_EQ(Vt(), start + 4 * kPeriod10ms);
}

// With the speaker setting on, counter 2's control words and counts and
// port 0x61's bits 0-1 reach the host's ports; the silencing clears the
// host's two bits. With it off, no host port is touched.
TEST_F(Pit, TheSpeakerProgrammingReachesTheHostOnlyWhenAsked)
{
    HostSpeakerPorts timer(0x42), port61(0x61);
    ASSERT_TRUE(Plat::PortBusAttach(0x42, 2, &timer));
    ASSERT_TRUE(Plat::PortBusAttach(0x61, 1, &port61));
    using A = HostSpeakerPorts::Access;
    auto beep = [] {
        Program(0, 2, 100);
        Program(2, 3, 1193);
        Out(0x61, 0x03);
        Out(0x61, 0x00);
        HostSpeakerOff();
    };
    beep();
    EXPECT_TRUE(timer.log.empty());
    EXPECT_TRUE(port61.log.empty());

    SetSpeakerSetting(1);
    beep();
    EXPECT_EQ(timer.log, (std::vector<A>{{0x43, true, 0xB6}, {0x42, true, 0xA9}, {0x42, true, 0x04}}));
    EXPECT_EQ(port61.log, (std::vector<A>{{0x61, false, 0xF0}, {0x61, true, 0xF3}, {0x61, false, 0xF3},
                                          {0x61, true, 0xF0}, {0x61, false, 0xF0}, {0x61, true, 0xF0}}));
    Plat::PortBusDetach(&timer);
    Plat::PortBusDetach(&port61);
}

// Guests of the two workaround families read fixed values: counter 2 reads
// 0 then its count after an expiry, counter 0 a fixed series three times.
TEST_F(Pit, TheReadWorkaroundsOfTwoGuestFamilies)
{
    Saved<int32_t> osType(MonState.Param.iOsType);
    MonState.Param.iOsType = 0xB02;
    for (uint32_t value : {0xFFFFu, 0xFFEDu, 0xF642u})
        EXPECT_EQ(ReadWord(0), value);
    EXPECT_EQ(ReadWord(0), 0u) << "then the count";

    MonState.Param.iOsType = 0xA01;
    Out(0x61, 0x01);
    Program(2, 2, 1193);
    StepTo(Vt() + 999);
    EXPECT_EQ(ReadWord(2), 0u);
    EXPECT_EQ(ReadWord(2), 1193u);
    EXPECT_NE(ReadWord(2), 0u) << "the expiry was used up";
}

// Accesses of every width and count to the PIT's ports, with virtual time
// moving; the channels stay within their ranges and the refresh count
// moves with the reads of port 0x61.
TEST_F(Pit, ASeededRandomSequenceKeepsTheChannelsConsistent)
{
    HostSpeakerPorts timer(0x42), port61(0x61);
    ASSERT_TRUE(Plat::PortBusAttach(0x42, 2, &timer));
    ASSERT_TRUE(Plat::PortBusAttach(0x61, 1, &port61));
    SetSpeakerSetting(1);
    const uint16_t ports[] = {0x40, 0x41, 0x42, 0x43, 0x61};
    std::mt19937 rng(8254);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    for (uint32_t step = 0; step < 30000; step++) {
        SCOPED_TRACE(step);
        const uint16_t port = ports[pick(5)];
        const uint32_t size = 1u << pick(3);
        const uint64_t count = pick(10) == 0 ? 2 : 1;
        uint32_t data[2] = {(uint32_t)rng(), (uint32_t)rng()};
        switch (pick(6)) {
        case 0:
        case 1:
            IoPortWrite(port, size, data, count);
            break;
        case 2:
        case 3:
            IoPortRead(port, size, data, count);
            break;
        case 4:
            // Virtual time moves on; it may stop short at an expiry.
            hyp.uVirtTime += pick(30000);
            Timers().LastSysTime = Now();
            Timers().Vcpu[0].bSkipNextUpdate = 0;
            Advance(10);
            GetTimeUsec(TIME_UPDATE_FORCED);
            break;
        default:
            TakeIrq0();
            break;
        }
        for (uint32_t c = 0; c < 3; c++) {
            const PIT_CHANNEL& ch = Ch(c);
            ASSERT_LE(ch.Mode, 5u);
            ASSERT_GE(ch.cModeLatch, 1u);
            ASSERT_LE(ch.cModeLatch, 3u);
            // Between the two bytes of a count the low one stands alone.
            if (!(ch.Flags & PIT_WRITE_HIGH_NEXT)) {
                ASSERT_GE(ch.InCounter, 1u);
            }
            ASSERT_LE(ch.InCounter, 0x10000u);
            ASSERT_EQ(ch.Flags & ~0x7FFu, 0u);
            ASSERT_EQ((ch.Flags & PIT_TIMER_RUNNING) != 0, TimerIsQueued(&ch.PitTimer));
            if (c < 2) {
                ASSERT_TRUE(ch.Flags & PIT_GATE);
            }
        }
        ASSERT_EQ(State().Port61h & 0xC0, 0);
        ASSERT_EQ((State().Port61h & 1) != 0, (Ch(2).Flags & PIT_GATE) != 0);
    }
    Plat::PortBusDetach(&timer);
    Plat::PortBusDetach(&port61);
}

// Whatever the counters were doing, a machine reset leaves them as the
// start-up did: nothing queued, no IRQ 0 later, and the host's speaker
// silenced when it was passed through.
TEST_F(Pit, AMachineResetReturnsTheCountersToTheirStartUpState)
{
    const std::vector<uint8_t> fresh = RowStateBytes(PIT_ROW);
    HostSpeakerPorts port61(0x61);
    ASSERT_TRUE(Plat::PortBusAttach(0x61, 1, &port61));
    port61.port61 = 0xF0;
    SetSpeakerSetting(1);
    const uint64_t start = Vt();
    Program(0, 2, kCount10ms);
    Program(2, 3, 1193);
    const std::pair<uint16_t, uint8_t> dirty[] = {
        {0x61, 0x03},                 // gate and speaker on
        {0x43, 0x70}, {0x41, 0x34},   // counter 1 half-written
        {0x43, 0xE4},                 // read-back: status of counter 1
        {0x43, 0x80},                 // counter 2 latched
    };
    for (auto [port, value] : dirty)
        Out(port, value);
    In(0x61);
    ASSERT_NE(RowStateBytes(PIT_ROW), fresh);

    DevicesMachineReset();

    EXPECT_TRUE(RowStateIs(PIT_ROW, fresh));
    EXPECT_EQ(port61.port61 & (PORT61_GATE2 | PORT61_SPEAKER_DATA), 0);
    StepTo(start + 2 * kPeriod10ms);
    EXPECT_FALSE(TakeIrq0());
    Plat::PortBusDetach(&port61);
}

} // namespace
