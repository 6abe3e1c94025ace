// The real-time clock and CMOS RAM through the port table: the registers
// and machine bytes at start-up, the time read from and set at the host
// (served by the host program's clock), the guest's binary and 12-hour
// forms, the periodic, update and alarm interrupts on IRQ 8 with register
// 0x0C's acknowledge, the update-in-progress window, the calendar when the
// monitor keeps the time, and a seeded random sequence of port accesses
// and timer expiries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Emulation/Mainboard/CmosRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/HostLink/AppCall.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorOpenState.h"
#include "Core/MonSmp.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/CmosCalendar.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "GuestClock.h"
#include "support/BufferHost.h"
#include "support/Saved.h"
#include "time/GuestTimeFixture.h"
#include "Emulation/Mainboard/HpetState.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/CmosState.h"

using namespace Mon;

namespace {

// 2023-11-14 22:13:20 UTC, a Tuesday.
constexpr int64_t kHostEpoch = 1700000000;
int64_t g_hostNow = kHostEpoch;
int64_t HostNow() { return g_hostNow; }

constexpr uint32_t kLinuxType = 0x0905;
constexpr uint32_t kWindowsType = 0x0810;

class Cmos : public GuestTimeFixture {
protected:
    void SetUp() override {}

    // The clock's start-up under the settings, as the platform runs it.
    void Start(const std::string& settings = "", uint32_t osType = kLinuxType, uint32_t ramMb = 256)
    {
        g_hostNow = kHostEpoch;
        TestHost::InstallPagePool();
        StartGuestTime(1, settings);
        MonState.Param.iOsType = (int32_t)osType;
        MonState.Param.uGuestMemPages = ramMb * 256;
        MonState.Param.uBiosFlags = 0x5A;
        for (uint32_t i = 0; i < 32; i++)
            MonState.DeviceConfig.Bytes[i] = (uint8_t)(0xA0 + i);
        DevIrqLinesReset();
        IoPortTableReset();
        DeviceStart(PIC_ROW);
        IOAPICInit();
        OnRequest([this](uint32_t vcpu, uint32_t reason) { ServeTime(vcpu, reason); });
        DeviceClaimPorts(CMOS_ROW);
        CmosInit();
        CmosResetState();
    }

    void TearDown() override
    {
        OnRequest(nullptr);
        GuestTimeFixture::TearDown();
        IoPortTableReset();
        DevIrqLinesReset();
        g_CmosState = {};
        g_PicState = {};
        g_IoApicState = {};
    }

    // The host program's clock answers the time requests; each is recorded.
    void ServeTime(uint32_t vcpu, uint32_t reason)
    {
        AppMessage* m = AppMessageOf(vcpu);
        if (reason != HOST_RET_REQUEST || m->uCommand != APP_CMD_API_REQUEST)
            return;
        uint32_t api;
        std::memcpy(&api, m->Data, 4);
        RtcHostTime t;
        std::memcpy(&t, m->Data + 4, sizeof t);
        if (api != API_GET_LOCAL_TIME && api != API_GET_SYSTEM_TIME)
            return;
        timeRequests.push_back({api, t});
        hostClock.Serve(api, m->Data + 4, m->uLength - 4);
    }

    // The clock started again: timers, ports and IRQ 8 given up first.
    static void Restart()
    {
        CmosDisable();
        DeviceClaimPorts(CMOS_ROW);
        CmosInit();
        CmosResetState();
        TakeIrq8();
    }

    static uint8_t Read(uint8_t index, uint16_t indexPort = CMOS_PORT_INDEX)
    {
        uint8_t value = 0;
        IoPortWrite(indexPort, 1, &index, 1);
        IoPortRead((uint16_t)(indexPort + 1), 1, &value, 1);
        return value;
    }
    static void Write(uint8_t index, uint8_t value, uint16_t indexPort = CMOS_PORT_INDEX)
    {
        IoPortWrite(indexPort, 1, &index, 1);
        IoPortWrite((uint16_t)(indexPort + 1), 1, &value, 1);
    }

    static CMOS_STATE& S() { return g_CmosState; }
    static uint8_t& Reg(uint32_t index) { return S().aRegisters[index]; }
    static PicChip& Slave() { return g_PicState.PicSlave; }

    // Whether IRQ 8 was raised since the last look (its request is taken,
    // as an acknowledge would).
    static bool TakeIrq8()
    {
        const bool raised = Slave().cRegIRR & 1;
        Slave().cRegIRR &= (uint8_t)~1;
        return raised;
    }
    static bool Irq8Asserted() { return Slave().cIRQ[0] != 0; }

    void StepTo(uint64_t vt) { StepThroughTimers(vt); }
    void StepToExpiry(const SysTimer& t)
    {
        ASSERT_TRUE(TimerIsQueued(&t)) << t.name;
        StepTo(t.ExpirationTime);
    }

    // The time requests sent with the set flag.
    std::vector<RtcHostTime> SetRequests() const
    {
        std::vector<RtcHostTime> sets;
        for (const auto& r : timeRequests)
            if (r.time.uSet == RTC_HOST_TIME_SET)
                sets.push_back(r.time);
        return sets;
    }

    struct TimeRequest {
        uint32_t api;
        RtcHostTime time;
    };
    std::vector<TimeRequest> timeRequests;
    Host::GuestClock hostClock{HostNow};
    Saved<MonParamData> param_{MonState.Param};
    Saved<MonitorDeviceConfig> config_{MonState.DeviceConfig};
};

// Registers, time and the machine's bytes as the start-up leaves them.
TEST_F(Cmos, TheStartUpLoadsTheHostsTimeAndDescribesTheMachine)
{
    Start();
    EXPECT_EQ(Reg(CMOS_REG_A), 0x26);
    EXPECT_EQ(Read(CMOS_REG_B), 0x02);
    EXPECT_EQ(Read(CMOS_REG_D), 0x80);
    EXPECT_EQ(Read(CMOS_REG_C), 0x00);
    ASSERT_FALSE(timeRequests.empty());
    EXPECT_EQ(timeRequests[0].api, (uint32_t)API_GET_SYSTEM_TIME) << "not the Windows family";
    const uint8_t expected[][2] = {{CMOS_SECONDS, 0x20}, {CMOS_MINUTES, 0x13}, {CMOS_HOURS, 0x22},
                                   {CMOS_DAY_OF_WEEK, 0x03}, {CMOS_DAY_OF_MONTH, 0x14}, {CMOS_MONTH, 0x11},
                                   {CMOS_YEAR, 0x23}, {CMOS_CENTURY, 0x20}};
    for (const auto& e : expected)
        EXPECT_EQ(Reg(e[0]), e[1]) << "index " << (int)e[0];
    EXPECT_EQ(S().uTimeInSecond, (uint64_t)kHostEpoch);

    EXPECT_EQ(Reg(CMOS_EQUIPMENT) & 0x02, 0x02);
    EXPECT_EQ(Reg(0x15), 0x80);
    EXPECT_EQ(Reg(0x16), 0x02);
    EXPECT_EQ(Reg(CMOS_OS_FAMILY), 0x09);
    EXPECT_EQ(Reg(CMOS_OS_VERSION), 0x05);
    EXPECT_EQ(Reg(CMOS_BIOS_FLAGS), 0x5A);
    for (uint32_t i = 0; i < 32; i++)
        EXPECT_EQ(Reg(CMOS_VM_CONFIG + i), 0xA0 + i);
    EXPECT_TRUE(TimerIsQueued(&S().AlarmTimer));
    EXPECT_FALSE(TimerIsQueued(&S().CmosTimer));
    EXPECT_EQ(S().uCmosTimerPeriod, 976u) << "rate 6";

    // The checksum covers 0x10-0x2D.
    Reg(0x10) = 0xFF;
    Reg(0x2D) = 0x03;
    CmosUpdateChecksum();
    uint32_t sum = 0;
    for (uint32_t i = 0x10; i <= 0x2D; i++)
        sum += Reg(i);
    EXPECT_EQ(Reg(CMOS_CHECKSUM_HIGH), sum >> 8);
    EXPECT_EQ(Reg(CMOS_CHECKSUM_LOW), sum & 0xFF);
}

// Firmware that has no other source counts the processors from 0x5F (the
// count less one) and waits for as many to run its start-up code.
TEST_F(Cmos, TheProcessorCountLessOneIsAt0x5F)
{
    Saved<uint32_t> vcpus{MonState.SmpData.uVcpuCount};
    Start();
    for (uint32_t n : {1u, 2u, 32u}) {
        MonState.SmpData.uVcpuCount = n;
        Restart();
        EXPECT_EQ(Read(0x5F), n - 1) << n << " VCPUs";
    }
}

// The whole RAM in KB (capped), the RAM from 16 MB to the PCI hole and the
// RAM above it in 64 KB units.
TEST_F(Cmos, TheMemoryBytesFollowTheRamSize)
{
    struct Row {
        uint32_t mb;
        uint16_t kb, middle;
        uint32_t high;
    };
    const Row rows[] = {{3072, 0xFFFF, 0xAF00, 0x1000}, {16, 0x4000, 0, 0}, {64, 0xFFFF, 0x0300, 0},
                        {2816, 0xFFFF, 0xAF00, 0}, {8192, 0xFFFF, 0xAF00, 0x15000}};
    Start();
    for (const Row& r : rows) {
        MonState.Param.uGuestMemPages = r.mb * 256;
        Restart();
        EXPECT_EQ(Reg(0x17) | Reg(0x18) << 8, r.kb) << r.mb;
        EXPECT_EQ(Reg(0x30) | Reg(0x31) << 8, r.kb) << r.mb;
        EXPECT_EQ(Reg(0x34) | Reg(0x35) << 8, r.middle) << r.mb;
        EXPECT_EQ(Reg(0x36) | Reg(0x37) << 8, r.middle) << r.mb;
        EXPECT_EQ(Reg(0x64) | Reg(0x65) << 8 | Reg(0x66) << 16, r.high) << r.mb;
        Restart();
    }
}

// Each index port keeps its own index; bit 7 is dropped, the index ports
// read all ones, and wider or repeated accesses are split or refused.
TEST_F(Cmos, TheTwoIndexPortsSelectIndependently)
{
    Start();
    Reg(0x06) = 0x66;
    Reg(0x40) = 0x44;
    uint8_t index = 0x86;
    IoPortWrite(CMOS_PORT_INDEX, 1, &index, 1);
    EXPECT_EQ(S().cCurReg, 0x06);
    index = 0x40;
    IoPortWrite(CMOS_PORT_ASL_INDEX, 1, &index, 1);
    uint8_t value = 0;
    IoPortRead(CMOS_PORT_ASL_DATA, 1, &value, 1);
    EXPECT_EQ(value, 0x44);
    IoPortRead(CMOS_PORT_INDEX, 1, &value, 1);
    EXPECT_EQ(value, 0xFF);
    EXPECT_EQ(S().cCurReg, 0x06) << "the second pair leaves port 0x70's index";

    uint8_t two[2] = {};
    IoPortRead(CMOS_PORT_DATA, 2, two, 1);
    EXPECT_EQ(two[1], 0xFF) << "a word read takes its high byte from port 0x72, which nothing claims";
    EXPECT_EQ(CmosPortRead(CMOS_PORT_INDEX, 1, 1, two, nullptr), IOPORT_FAILED);

    // Shutdown status: 0-12 kept, a larger value fails.
    uint8_t status = 12;
    Write(CMOS_SHUTDOWN_STATUS, 0);
    EXPECT_EQ(CmosPortWrite(CMOS_PORT_DATA, 1, 1, &status, nullptr), IOPORT_DONE);
    status = 13;
    EXPECT_EQ(CmosPortWrite(CMOS_PORT_DATA, 1, 1, &status, nullptr), IOPORT_FAILED);
    EXPECT_EQ(Reg(CMOS_SHUTDOWN_STATUS), 12);
    Write(CMOS_REG_D, 0x00);
    EXPECT_EQ(Read(CMOS_REG_D), 0x80);
}

// With the host keeping the time every read of a time register asks the
// host, unless SET holds the registers; a Windows guest asks for local time.
TEST_F(Cmos, TimeReadsAskTheHostUnlessSetHoldsTheClock)
{
    Start("", kWindowsType);
    timeRequests.clear();
    g_hostNow += 5;
    EXPECT_EQ(Read(CMOS_SECONDS), Reg(CMOS_SECONDS));
    ASSERT_EQ(timeRequests.size(), 1u);
    EXPECT_EQ(timeRequests[0].api, (uint32_t)API_GET_LOCAL_TIME);
    EXPECT_EQ(timeRequests[0].time.uSet, RTC_HOST_TIME_READ);
    Read(CMOS_SECONDS_ALARM);
    Read(CMOS_REG_A);
    EXPECT_EQ(timeRequests.size(), 1u) << "neither an alarm byte nor register 0x0A asks";

    Write(CMOS_REG_B, CMOS_B_SET | CMOS_B_24_HOUR);
    timeRequests.clear();
    g_hostNow += 5;
    const uint8_t held = Reg(CMOS_SECONDS);
    EXPECT_EQ(Read(CMOS_SECONDS), held);
    EXPECT_TRUE(timeRequests.empty());
}

TEST_F(Cmos, TheMonitorsClockIsNotReloadedOnReads)
{
    Start("kernel.time.default_scheme=0");
    timeRequests.clear();
    Read(CMOS_SECONDS);
    Read(CMOS_CENTURY);
    EXPECT_TRUE(timeRequests.empty());
}

// A time write clears the backlog, stores the byte and sends the whole
// date and time with the set flag; the host's clock then runs from it.
TEST_F(Cmos, ATimeWriteSetsTheHostsClock)
{
    Start();
    Write(CMOS_REG_B, CMOS_B_SET | CMOS_B_24_HOUR);
    timeRequests.clear();
    Write(CMOS_YEAR, 0x28);
    Write(CMOS_MONTH, 0x02);
    Write(CMOS_DAY_OF_MONTH, 0x29);
    Write(CMOS_SECONDS_ALARM, 0x10);
    const std::vector<RtcHostTime> sets = SetRequests();
    ASSERT_EQ(sets.size(), 3u) << "one per time register; the alarm is not the host's";
    const RtcHostTime& last = sets.back();
    EXPECT_EQ(timeRequests.back().api, (uint32_t)API_GET_SYSTEM_TIME);
    EXPECT_EQ(last.iYear, 128);
    EXPECT_EQ(last.iMonth, 1);
    EXPECT_EQ(last.iDayOfMonth, 29);
    EXPECT_EQ(last.iHour, 22);
    EXPECT_EQ(last.iMinute, 13);
    EXPECT_EQ(last.iSecond, 20);
    EXPECT_EQ(last.iDayOfWeek, 2);
    EXPECT_EQ(last._rsv24, 0);

    Write(CMOS_REG_B, CMOS_B_24_HOUR);
    g_hostNow += 2;
    EXPECT_EQ(Read(CMOS_YEAR), 0x28);
    EXPECT_EQ(Read(CMOS_MONTH), 0x02);
    EXPECT_EQ(Read(CMOS_DAY_OF_MONTH), 0x29);
    EXPECT_EQ(Read(CMOS_SECONDS), 0x22);
}

// The registers hold BCD and 24-hour values; the guest reads and writes
// them in the data mode and hour form register 0x0B selects.
TEST_F(Cmos, TheGuestSeesTheFormItSelects)
{
    struct Row {
        uint8_t regB, index, stored, guest;
    };
    const uint8_t B24 = CMOS_B_24_HOUR, BIN = CMOS_B_BINARY;
    const Row rows[] = {
        {B24, CMOS_HOURS, 0x15, 0x15},          {B24 | BIN, CMOS_HOURS, 0x15, 15},
        {0, CMOS_HOURS, 0x15, 0x83},            {BIN, CMOS_HOURS, 0x15, 0x83},
        {0, CMOS_HOURS, 0x00, 0x12},            {0, CMOS_HOURS, 0x12, 0x92},
        {BIN, CMOS_HOURS, 0x23, 0x8B},          {0, CMOS_HOURS, 0x09, 0x09},
        {0, CMOS_HOURS_ALARM, 0x13, 0x81},      {0, CMOS_HOURS_ALARM, 0xC5, 0xC5},
        {B24 | BIN, CMOS_SECONDS_ALARM, 0xC0, 0xC0}, {B24 | BIN, CMOS_MINUTES_ALARM, 0x59, 59},
        {B24 | BIN, CMOS_YEAR, 0x99, 99},       {B24 | BIN, CMOS_CENTURY, 0x20, 20},
        {B24 | BIN, CMOS_DAY_OF_WEEK, 0x07, 7},
    };
    Start("kernel.time.default_scheme=0");
    for (const Row& r : rows) {
        Write(CMOS_REG_B, (uint8_t)(r.regB | CMOS_B_SET));
        Reg(r.index) = r.stored;
        EXPECT_EQ(Read(r.index), r.guest) << std::hex << (int)r.regB << " " << (int)r.index << " " << (int)r.stored;
        Reg(r.index) = 0x3C;
        Write(r.index, r.guest);
        EXPECT_EQ(Reg(r.index), r.stored) << std::hex << (int)r.regB << " " << (int)r.index << " " << (int)r.guest;
    }
    // The set request carries the stored form, whatever the guest wrote in.
    Write(CMOS_REG_B, CMOS_B_SET | CMOS_B_BINARY);
    Write(CMOS_HOURS, 0x81);
    EXPECT_EQ(SetRequests().back().iHour, 13);
}

// Rates 1 and 2 count as 8 and 9; rate 0 stops the periodic timer.
TEST_F(Cmos, TheRateSetsThePeriodicInterruptsPeriod)
{
    Start();
    const std::pair<uint8_t, uint32_t> rows[] = {{3, 122}, {1, 3906}, {2, 7812}, {6, 976}, {15, 500000}, {8, 3906}};
    Write(CMOS_REG_B, CMOS_B_PIE | CMOS_B_24_HOUR);
    for (auto [rate, period] : rows) {
        Write(CMOS_REG_A, (uint8_t)(0x20 | rate));
        EXPECT_EQ(S().uCmosTimerPeriod, period) << (int)rate;
        EXPECT_TRUE(TimerIsQueued(&S().CmosTimer));
        EXPECT_EQ(S().CmosTimer.ExpirationTime, Vt() + period);
    }
    Write(CMOS_REG_A, 0x20);
    EXPECT_EQ(S().uCmosTimerPeriod, 0xFFFFFFFFu);
    EXPECT_FALSE(TimerIsQueued(&S().CmosTimer));
    Write(CMOS_REG_B, CMOS_B_24_HOUR);
    Write(CMOS_REG_A, 0x26);
    EXPECT_FALSE(TimerIsQueued(&S().CmosTimer)) << "without PIE";
    Write(CMOS_REG_B, CMOS_B_PIE | CMOS_B_24_HOUR);
    EXPECT_TRUE(TimerIsQueued(&S().CmosTimer));

    // UIP is never written.
    Reg(CMOS_REG_A) = 0xA6;
    Write(CMOS_REG_A, 0x26);
    EXPECT_EQ(Reg(CMOS_REG_A), 0xA6);
    Reg(CMOS_REG_A) = 0x26;
    Write(CMOS_REG_A, 0xA6);
    EXPECT_EQ(Reg(CMOS_REG_A), 0x26);
}

// A periodic event sets PF and raises IRQ 8 once until register 0x0C is
// read, unless every event raises it; reading 0x0C returns the flags,
// clears them and lowers the line.
TEST_F(Cmos, PeriodicInterruptsWaitForTheAcknowledge)
{
    Start();
    Write(CMOS_REG_B, CMOS_B_PIE | CMOS_B_24_HOUR);
    StepToExpiry(S().CmosTimer);
    EXPECT_EQ(Reg(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_PF);
    EXPECT_TRUE(TakeIrq8());
    EXPECT_TRUE(Irq8Asserted());
    StepToExpiry(S().CmosTimer);
    EXPECT_FALSE(TakeIrq8()) << "not acknowledged yet";

    S().bEnhancedRtc = 1;
    StepToExpiry(S().CmosTimer);
    EXPECT_TRUE(TakeIrq8());
    S().bEnhancedRtc = 0;

    EXPECT_EQ(Read(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_PF);
    EXPECT_FALSE(Irq8Asserted());
    EXPECT_EQ(Read(CMOS_REG_C), 0);
    StepToExpiry(S().CmosTimer);
    EXPECT_TRUE(TakeIrq8());

    // PIE cleared while PF is pending: PF goes, and with only IRQF left the
    // register clears and the line drops.
    Write(CMOS_REG_B, CMOS_B_24_HOUR);
    EXPECT_EQ(Reg(CMOS_REG_C), 0);
    EXPECT_FALSE(Irq8Asserted());
    EXPECT_FALSE(TimerIsQueued(&S().CmosTimer));
}

// While the HPET's legacy replacement (or the HPET itself) is on, the clock
// keeps its flags but IRQ 8 belongs to the HPET.
TEST_F(Cmos, TheHpetsLegacyReplacementTakesIrq8)
{
    Saved<u64> conf(g_HpetState.Conf);
    Start();
    Write(CMOS_REG_B, CMOS_B_PIE | CMOS_B_24_HOUR);
    g_HpetState.Conf = HPET_CONF_ENABLE | HPET_CONF_LEGACY;
    StepToExpiry(S().CmosTimer);
    EXPECT_EQ(Reg(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_PF);
    EXPECT_FALSE(TakeIrq8());
    EXPECT_EQ(Read(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_PF);

    g_HpetState.Conf = 0;
    StepToExpiry(S().CmosTimer);
    EXPECT_TRUE(TakeIrq8());
}

TEST_F(Cmos, RegisterBDropsTheSquareWaveAndUieUnderSet)
{
    Start();
    const std::pair<uint8_t, uint8_t> rows[] = {{0x0A, 0x02}, {0x92, 0x82}, {0x7F, 0x77}};
    for (auto [written, stored] : rows) {
        Write(CMOS_REG_B, written);
        EXPECT_EQ(Reg(CMOS_REG_B), stored) << std::hex << (int)written;
    }
    Write(CMOS_REG_B, 0x82);
    Write(CMOS_REG_B, 0x42);
    EXPECT_EQ(Reg(CMOS_REG_B), 0x52);
    Write(CMOS_REG_B, 0x42);
    EXPECT_EQ(Reg(CMOS_REG_B), 0x42);

    // A flag whose enable stays set is kept.
    Write(CMOS_REG_B, CMOS_B_PIE | CMOS_B_UIE | CMOS_B_24_HOUR);
    Reg(CMOS_REG_C) = CMOS_C_IRQF | CMOS_C_PF | CMOS_C_UF;
    Write(CMOS_REG_B, CMOS_B_UIE | CMOS_B_24_HOUR);
    EXPECT_EQ(Reg(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_UF);
}

// Every second: UIP clears, the update and "any" alarm raise their flags;
// UIP reads 1 in the last millisecond before the next update.
TEST_F(Cmos, TheUpdateRaisesUfAndAfAndOpensTheUipWindow)
{
    Start();
    Write(CMOS_REG_B, CMOS_B_UIE | CMOS_B_AIE | CMOS_B_24_HOUR);
    for (uint8_t alarm : {CMOS_SECONDS_ALARM, CMOS_MINUTES_ALARM, CMOS_HOURS_ALARM})
        Write(alarm, 0xC0);
    const uint64_t tick = S().AlarmTimer.ExpirationTime;
    StepTo(tick);
    EXPECT_EQ(Reg(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_UF | CMOS_C_AF);
    EXPECT_TRUE(TakeIrq8());
    EXPECT_EQ(Read(CMOS_REG_A), 0x26);
    EXPECT_EQ(S().ClearTimer.ExpirationTime, tick + 999000);
    StepToExpiry(S().ClearTimer);
    EXPECT_EQ(Read(CMOS_REG_A), 0xA6);
    EXPECT_EQ(Read(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_UF | CMOS_C_AF);
    StepTo(tick + 1000000);
    EXPECT_TRUE(TakeIrq8());
    EXPECT_EQ(Read(CMOS_REG_A), 0x26);
    EXPECT_EQ(Read(CMOS_REG_C), CMOS_C_IRQF | CMOS_C_UF | CMOS_C_AF);

    // An alarm that does not match leaves AF alone; SET stops the update.
    Write(CMOS_REG_B, CMOS_B_AIE | CMOS_B_24_HOUR);
    Write(CMOS_SECONDS_ALARM, 0x61);
    Read(CMOS_REG_C);
    StepToExpiry(S().AlarmTimer);
    EXPECT_EQ(Reg(CMOS_REG_C), 0);
    Write(CMOS_REG_B, CMOS_B_SET | CMOS_B_AIE | CMOS_B_24_HOUR);
    Write(CMOS_SECONDS_ALARM, 0xC0);
    StepToExpiry(S().AlarmTimer);
    EXPECT_EQ(Reg(CMOS_REG_C), 0);
}

// The monitor's clock counts the second itself, through month ends, leap
// days and the century; month bytes that are no month (0, above 12, not
// BCD) still end after 31 days instead of reading past the month table.
TEST_F(Cmos, TheMonitorsClockAdvancesTheCalendar)
{
    struct Date {
        uint8_t s, m, h, dow, day, month, year, century;
    };
    struct Row {
        Date before, after;
    };
    const Row rows[] = {
        {{0x59, 0x59, 0x23, 7, 0x31, 0x12, 0x99, 0x19}, {0, 0, 0, 1, 0x01, 0x01, 0x00, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x31, 0x12, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x01, 0x24, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x28, 0x02, 0x24, 0x20}, {0, 0, 0, 4, 0x29, 0x02, 0x24, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x28, 0x02, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x03, 0x23, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x28, 0x02, 0x00, 0x19}, {0, 0, 0, 4, 0x01, 0x03, 0x00, 0x19}},
        {{0x59, 0x59, 0x23, 3, 0x28, 0x02, 0x00, 0x20}, {0, 0, 0, 4, 0x29, 0x02, 0x00, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x30, 0x04, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x05, 0x23, 0x20}},
        {{0x58, 0x59, 0x23, 3, 0x30, 0x04, 0x23, 0x20}, {0x59, 0x59, 0x23, 3, 0x30, 0x04, 0x23, 0x20}},
        {{0x59, 0x09, 0x09, 3, 0x30, 0x04, 0x23, 0x20}, {0, 0x10, 0x09, 3, 0x30, 0x04, 0x23, 0x20}},
        {{0x59, 0x59, 0x09, 3, 0x30, 0x04, 0x23, 0x20}, {0, 0, 0x10, 3, 0x30, 0x04, 0x23, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x31, 0x00, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x01, 0x23, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x30, 0x00, 0x23, 0x20}, {0, 0, 0, 4, 0x31, 0x00, 0x23, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x31, 0x13, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x01, 0x23, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x31, 0x1A, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x01, 0x23, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x31, 0xFF, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x01, 0x23, 0x20}},
        {{0x59, 0x59, 0x23, 3, 0x31, 0x0A, 0x23, 0x20}, {0, 0, 0, 4, 0x01, 0x01, 0x23, 0x20}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x99, 0x99}, {0, 0, 0, 1, 0x01, 0x01, 0x00, 0x00}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x99, 0x99}, {0, 0, 0, 1, 0x01, 0x01, 0x99, 0x99}},
    };
    Start("kernel.time.default_scheme=0");
    const uint8_t index[] = {CMOS_SECONDS, CMOS_MINUTES, CMOS_HOURS, CMOS_DAY_OF_WEEK,
                             CMOS_DAY_OF_MONTH, CMOS_MONTH, CMOS_YEAR, CMOS_CENTURY};
    for (const Row& r : rows) {
        const uint8_t* before = &r.before.s;
        const uint8_t* after = &r.after.s;
        for (uint32_t i = 0; i < 8; i++)
            Reg(index[i]) = before[i];
        StepToExpiry(S().AlarmTimer);
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_EQ(Reg(index[i]), after[i]) << "row " << (&r - rows) << " index " << (int)index[i];
    }
}

TEST_F(Cmos, SecondsToTheAlarmWrapAroundTheDay)
{
    Start();
    const uint8_t now[3] = {0x30, 0x15, 0x10};
    struct Row {
        uint8_t s, m, h;
        uint32_t seconds;
    };
    const Row rows[] = {{0x30, 0x15, 0x10, 0},     {0x31, 0x15, 0x10, 1},    {0x29, 0x15, 0x10, 86399},
                        {0x30, 0x15, 0x11, 3600},  {0x30, 0x14, 0x10, 86340}, {0x00, 0x00, 0x00, 86400 - 36930}};
    Reg(CMOS_SECONDS) = now[0];
    Reg(CMOS_MINUTES) = now[1];
    Reg(CMOS_HOURS) = now[2];
    Write(CMOS_REG_B, CMOS_B_SET | CMOS_B_24_HOUR);
    for (const Row& r : rows) {
        Reg(CMOS_SECONDS_ALARM) = r.s;
        Reg(CMOS_MINUTES_ALARM) = r.m;
        Reg(CMOS_HOURS_ALARM) = r.h;
        EXPECT_EQ(CmosSecondsToAlarm(), 0u) << "AIE clear";
        Reg(CMOS_REG_B) |= CMOS_B_AIE;
        EXPECT_EQ(CmosSecondsToAlarm(), r.seconds);
        CmosClearAlarmEnable();
        EXPECT_EQ(Reg(CMOS_REG_B) & CMOS_B_AIE, 0);
    }
}

// Seeded random index and data accesses on both pairs, time steps to the
// next expiry, acknowledges and host clock moves; whatever the guest
// writes, the indices stay in the table, UIP stays the clock's, register
// 0x0D keeps VRT, the shutdown status stays in range, the periodic timer
// runs exactly while PIE and a rate are set and the update runs always.
TEST_F(Cmos, RandomAccessesKeepTheClocksInvariants)
{
    Start();
    for (uint32_t scheme : {1u, 0u}) {
        Restart();
        S().uTimeScheme = scheme;
        std::mt19937 rng(0xC305);
        auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
        const uint16_t pairs[] = {CMOS_PORT_INDEX, CMOS_PORT_ASL_INDEX};
        for (uint32_t step = 0; step < 3000; step++) {
            const uint16_t pair = pairs[pick(2)];
            // Mostly the clock's registers, sometimes any byte.
            const uint8_t index = pick(4) ? (uint8_t)pick(0x10) : (uint8_t)rng();
            const uint8_t value = (uint8_t)rng();
            const uint8_t uipBefore = Reg(CMOS_REG_A) & CMOS_A_UIP;
            switch (pick(6)) {
            case 0:
            case 1:
                // A refused write goes to the handler itself: the port
                // table's report of it reads guest registers this test has not.
                if ((index & 0x7F) == CMOS_SHUTDOWN_STATUS && value > CMOS_SHUTDOWN_STATUS_MAX) {
                    uint8_t v = value;
                    IoPortWrite(pair, 1, (void*)&index, 1);
                    ASSERT_EQ(CmosPortWrite((uint16_t)(pair + 1), 1, 1, &v, nullptr), IOPORT_FAILED);
                    break;
                }
                Write(index, value, pair);
                if ((index & 0x7F) == CMOS_REG_A) {
                    EXPECT_EQ(Reg(CMOS_REG_A) & CMOS_A_UIP, uipBefore);
                }
                break;
            case 2:
            case 3:
                Read(index, pair);
                break;
            case 4:
                StepTo(std::max<uint64_t>((uint64_t)TimerListFirst()->ExpirationTime, Vt() + 1));
                ASSERT_FALSE(HasFatalFailure()) << "step " << step;
                break;
            default:
                g_hostNow += pick(100000);
                TakeIrq8();
                break;
            }
            ASSERT_LT(S().cCurReg, 0x80);
            ASSERT_LT(S().AslReg, 0x80);
            ASSERT_EQ(Reg(CMOS_REG_D) & CMOS_D_VRT, CMOS_D_VRT);
            ASSERT_LE(Reg(CMOS_SHUTDOWN_STATUS), 12);
            const bool periodic = (Reg(CMOS_REG_B) & CMOS_B_PIE) && (Reg(CMOS_REG_A) & CMOS_A_RATE);
            ASSERT_EQ(TimerIsQueued(&S().CmosTimer), periodic) << "step " << step;
            ASSERT_TRUE(TimerIsQueued(&S().AlarmTimer));
        }
    }
}

// A machine reset clears the interrupt enables and flags and lowers IRQ 8;
// the contents, the time, the rate and the 24-hour form stay, and the
// periodic interrupt stops.
TEST_F(Cmos, AMachineResetClearsTheInterruptsAndKeepsTheContents)
{
    Start();
    const std::pair<uint8_t, uint8_t> dirty[] = {
        {CMOS_REG_A, 0x2C}, {0x40, 0x5A}, {0x7F, 0xA5},
        {CMOS_REG_B, CMOS_B_PIE | CMOS_B_AIE | CMOS_B_UIE | CMOS_B_24_HOUR},
    };
    for (auto [index, value] : dirty)
        Write(index, value);
    StepToExpiry(S().CmosTimer);
    ASSERT_TRUE(Irq8Asserted());
    std::vector<uint8_t> expected(S().aRegisters, S().aRegisters + sizeof S().aRegisters);
    expected[CMOS_REG_B] = CMOS_B_24_HOUR;
    expected[CMOS_REG_C] = 0;
    TakeIrq8();

    DevicesMachineReset();

    EXPECT_EQ(std::vector<uint8_t>(S().aRegisters, S().aRegisters + sizeof S().aRegisters), expected);
    EXPECT_FALSE(Irq8Asserted());
    EXPECT_FALSE(TimerIsQueued(&S().CmosTimer));
    EXPECT_EQ(S().cCurReg, 0);
}

} // namespace
