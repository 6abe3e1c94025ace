// ACPI power management through the port table: the PM block's status and
// enable registers, the SCI, ACPI mode through the SMI command port, the PM
// timer, the sleep requests the host receives and the wake-up, the GPIO and
// TCO blocks, and the decode switch of the LPC bridge's control register.
#include <gtest/gtest.h>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Time/PmTimer.h"
#include "power/PowerFixture.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicState.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"

using namespace Mon;

namespace {

// Drives the power-management registers as a guest would, through port reads and writes at kAcpi
// and kGpio, and compares them with the raw register image behind Acpi() and Pm(). Host events
// enter through PostPowerEvents, and configuration changes through PowerManChanged. An SCI needs
// three things together in most of these tests: a latched status bit, its enable bit and SCI_EN,
// so the order in which a test sets them is what it examines. Statuses stay latched until ones are
// written to them, which is why many steps acknowledge an event before the next begins.
class PowerMan : public PowerFixture {};

TEST_F(PowerMan, EnableRegistersKeepOnlyTheirBitsAndStatusBitsClearByWritingOnes)
{
    Start();
    struct Enable {
        uint16_t offset;
        uint32_t size, kept;
    };
    // The kept value is the mask of bits that survive a write of all ones.
    for (const Enable& e : {Enable{0x02, 2, 0x0721}, Enable{0x2A, 2, 0x7D7D}, Enable{0x2E, 2, 0xFFDB},
                            Enable{0x30, 4, 0x68FF}, Enable{0x48, 4, 0x3C2F}}) {
        Out(kAcpi + e.offset, 0xFFFFFFFF, e.size);
        EXPECT_EQ(In(kAcpi + e.offset, e.size), e.kept) << std::hex << e.offset;
        // Enables go back to zero so that none is active when the status bits are planted below.
        Out(kAcpi + e.offset, 0, e.size);
    }
    struct Status {
        uint16_t offset;
        uint32_t size, writable;
    };
    for (const Status& s : {Status{0x00, 2, 0x8F21}, Status{0x28, 2, 0x7DFB}, Status{0x2C, 2, 0xFFDB},
                            Status{0x34, 4, 0x1FF7C}, Status{0x44, 4, 0x3FEF}}) {
        const uint32_t all = s.size == 2 ? 0xFFFF : 0xFFFFFFFF;
        // Port writes can only clear status bits, so the test sets them directly in the register
        // image.
        std::memcpy(reinterpret_cast<uint8_t*>(&Acpi()) + s.offset, &all, s.size);
        Out(kAcpi + s.offset, 0, s.size);
        EXPECT_EQ(In(kAcpi + s.offset, s.size), all) << "a zero write clears nothing at " << std::hex << s.offset;
        Out(kAcpi + s.offset, all, s.size);
        // Bits outside the writable mask survive even a write of ones: PM1_STS goes from 0xFFFF to
        // 0xFFFF & ~0x8F21 = 0x70DE.
        EXPECT_EQ(In(kAcpi + s.offset, s.size), all & ~s.writable) << std::hex << s.offset;
    }
    Acpi().PM1_STS = PM1_STS_PWRBTN | PM1_STS_SLPBTN | PM1_STS_TMR;
    Out(kAcpi, 0x0100, 2);
    EXPECT_EQ(Acpi().PM1_STS, PM1_STS_SLPBTN | PM1_STS_TMR) << "only PWRBTN_STS clears";
    Out(kAcpi + 0x40, 0xABCD, 2);
    EXPECT_EQ(In(kAcpi + 0x40, 2), 0xAB00u) << "MON_SMI loses its low byte";
}

TEST_F(PowerMan, TheSmiCommandPortSwitchesAcpiModeAndTheSciFollowsStatusAndEnable)
{
    Start();
    EXPECT_EQ(In(kAcpi + 4, 4) & PM1_CNT_SCI_EN, 0u);
    Out(APM_CNT_PORT, 0xF1);
    EXPECT_EQ(In(kAcpi + 4, 4) & PM1_CNT_SCI_EN, PM1_CNT_SCI_EN);
    EXPECT_EQ(In(APM_CNT_PORT), 0xF1u);
    Out(APM_STS_PORT, 0x5A);
    EXPECT_EQ(In(APM_STS_PORT), 0x5Au);

    PostPowerEvents(POWER_REQ_POWER_BUTTON);
    EXPECT_EQ(Acpi().PM1_STS & PM1_STS_PWRBTN, PM1_STS_PWRBTN);
    EXPECT_FALSE(SciAsserted()) << "PWRBTN_EN is clear";
    Out(kAcpi + 2, PM1_EN_PWRBTN, 2);
    EXPECT_TRUE(SciAsserted()) << "enabling a pending event raises the SCI";
    Out(kAcpi, PM1_STS_PWRBTN, 2);
    EXPECT_FALSE(SciAsserted()) << "clearing the status lowers it";
    PostPowerEvents(POWER_REQ_POWER_BUTTON);
    EXPECT_TRUE(SciAsserted()) << "a host power-button event with PWRBTN_EN";
    Out(kAcpi, PM1_STS_PWRBTN, 2);

    // 0xF0 leaves ACPI mode while PWRBTN_EN stays set, so the next event has its status and enable
    // but no SCI_EN.
    Out(APM_CNT_PORT, 0xF0);
    EXPECT_EQ(In(kAcpi + 4, 4) & PM1_CNT_SCI_EN, 0u);
    LogCapture log;
    PostPowerEvents(POWER_REQ_POWER_BUTTON);
    EXPECT_FALSE(SciAsserted()) << "no SCI outside ACPI mode";
    EXPECT_TRUE(log.Contains("PANIC@97.2 (0x0)"));
    EXPECT_EQ(Acpi().PM1_STS & PM1_STS_PWRBTN, PM1_STS_PWRBTN) << "the status stays latched";

    Out(kAcpi, 0xFFFF, 2);
    Out(kAcpi + 0x30, SMI_APMC_EN, 4);
    Out(APM_CNT_PORT, 0xF1);
    EXPECT_TRUE(log.Contains("PANIC@97.2")) << "APMC_EN raises with the SCI_EN before the write";
    // SCI_EN is already set when this second command arrives, so the event it raises can reach the
    // SCI line.
    Out(APM_CNT_PORT, 0xF1);
    EXPECT_TRUE(SciAsserted());
}

// A status bit latched and enabled while SCI_EN was off raises the SCI
// as soon as SCI_EN goes on, through the SMI command port or PM1_CNT.
TEST_F(PowerMan, SettingSciEnRaisesAnEventAlreadyPending)
{
    Start();
    // The enable is written while SCI_EN is still off, which leaves SCI_EN as the last missing
    // condition.
    Out(kAcpi + 2, PM1_EN_PWRBTN, 2);
    LogCapture log;
    PostPowerEvents(POWER_REQ_POWER_BUTTON);
    EXPECT_FALSE(SciAsserted());
    Out(APM_CNT_PORT, 0xF1);
    EXPECT_TRUE(SciAsserted()) << "through the SMI command port";

    // The first event is acknowledged so that the second half starts with nothing pending and
    // tests the PM1_CNT path alone.
    Out(kAcpi, PM1_STS_PWRBTN, 2);
    EXPECT_FALSE(SciAsserted());
    Out(APM_CNT_PORT, 0xF0);
    PostPowerEvents(POWER_REQ_POWER_BUTTON);
    EXPECT_FALSE(SciAsserted());
    Out(kAcpi + 4, PM1_CNT_SCI_EN, 4);
    EXPECT_TRUE(SciAsserted()) << "through PM1_CNT";
}

TEST_F(PowerMan, TheGuestReadsThePmTimerAsVirtualTimePasses)
{
    Start();
    EXPECT_TRUE(TimerIsQueued(&Pm().PMTimer)) << "ACPI decode is on after start-up";
    const uint32_t first = In(kAcpi + ACPI_PM1_TMR, 4);
    StepTo(Vt() + 1000);
    const uint32_t second = In(kAcpi + ACPI_PM1_TMR, 4);
    // 1000 us of 3.579545 MHz.
    EXPECT_NEAR((double)(second - first), 3579.5, 4.0);
    // The counter is 24 bits wide, so a reading stays below 0x1000000 even though the port is read
    // as a dword.
    EXPECT_LT(second, 0x1000000u);

    Out(APM_CNT_PORT, 0xF1);
    Out(kAcpi + 2, PM1_EN_TMR, 2);
    // Calling the overflow handler directly spares stepping virtual time up to a real overflow.
    PmTimerOverflow(0, 0);
    EXPECT_EQ(Acpi().PM1_STS & PM1_STS_TMR, PM1_STS_TMR);
    EXPECT_TRUE(SciAsserted()) << "the timer's overflow with TMR_EN";
}

TEST_F(PowerMan, SleepRequestsReachTheHostAndTheWakeUpReturnsToTheWakingVector)
{
    Start();
    Out(APM_CNT_PORT, 0xF1);
    struct Case {
        uint32_t type;
        uint32_t stops, hibernates, sleeps;
    };
    // Types 2, 3 and 4 ask nothing of the host, 6 hibernates and 7 stops the machine. None of them
    // may leave a sleeping state behind, or the next case would start from a machine already
    // asleep.
    for (const Case& c : {Case{2, 0, 0, 0}, Case{3, 0, 0, 0}, Case{4, 0, 0, 0}, Case{6, 0, 1, 0}, Case{7, 1, 0, 0}}) {
        stops = hibernates = 0;
        apiCalls.clear();
        Out(kAcpi + 4, PM1_CNT_SCI_EN | c.type << PM1_CNT_SLP_TYP_SHIFT | PM1_CNT_SLP_EN, 4);
        EXPECT_EQ(stops, c.stops) << "type " << c.type;
        EXPECT_EQ(hibernates, c.hibernates) << "type " << c.type;
        EXPECT_EQ(CallsOf(API_GUEST_SLEEP), c.sleeps) << "type " << c.type;
        EXPECT_EQ(Pm().uSleepingState, 0u);
    }

    apiCalls.clear();
    // Type 5 is S3. The value is 0x1400 for the type, 0x2000 for SLP_EN and 1 for SCI_EN, together
    // 0x3401, and it reads back unchanged until the wake-up.
    Out(kAcpi + 4, PM1_CNT_SCI_EN | 5u << PM1_CNT_SLP_TYP_SHIFT | PM1_CNT_SLP_EN, 4);
    ASSERT_EQ(CallsOf(API_GUEST_SLEEP), 1u) << "S3";
    EXPECT_EQ(apiCalls[0].payload.size(), 4u);
    EXPECT_EQ(Pm().uSleepingState, 3u);
    // The fixture's host writes wakingVector over the request's payload, and the monitor keeps
    // that reply as the address to resume at.
    EXPECT_EQ(Pm().uiFirmwareWakingVector, wakingVector);
    EXPECT_EQ(In(kAcpi + 4, 4), PM1_CNT_SCI_EN | 5u << PM1_CNT_SLP_TYP_SHIFT | PM1_CNT_SLP_EN);
    // Waking drops the sleep type and SLP_EN but keeps SCI_EN, so the register falls from 0x3401
    // to 1.
    PowerWakeFromSleep(3);
    EXPECT_EQ(In(kAcpi + 4, 4), PM1_CNT_SCI_EN);
    EXPECT_EQ(Acpi().PM1_STS, PM1_STS_WAK | PM1_STS_PWRBTN);
    EXPECT_TRUE(SciAsserted()) << "whatever the enable bits";
    EXPECT_EQ(Pm().uPrevSleepingState, 3u);
    EXPECT_EQ(Pm().uSleepingState, 0u);

    Out(kAcpi + 4, PM1_CNT_SCI_EN | 1u << PM1_CNT_SLP_TYP_SHIFT | PM1_CNT_SLP_EN, 4);
    EXPECT_EQ(Pm().uSleepingState, 1u) << "S1";
    // S1 must not keep the vector 0x9A000 from the S3 sleep before it; this marker takes its
    // place.
    EXPECT_EQ(Pm().uiFirmwareWakingVector, 0xDEADBEEFu);
    PowerWakeFromSleep(1);
    EXPECT_EQ(Acpi().PM1_STS & PM1_STS_WAK, PM1_STS_WAK);

    apiCalls.clear();
    stops = 0;
    // The same bit enables the trap in SMI_EN and reports it in SMI_STS. Type 7, which stopped the
    // machine in the table above, now only latches the status.
    Out(kAcpi + 0x30, SMI_SLP, 4);
    Out(kAcpi + 4, PM1_CNT_SCI_EN | 7u << PM1_CNT_SLP_TYP_SHIFT | PM1_CNT_SLP_EN, 4);
    EXPECT_EQ(stops, 0u) << "SLP_SMI_EN traps the request";
    EXPECT_TRUE(apiCalls.empty());
    EXPECT_EQ(Acpi().SMI_STS & SMI_SLP, SMI_SLP);
}

TEST_F(PowerMan, ReadingLv2HaltsTheReadingVcpuAndLv3DoesNot)
{
    Start();
    MonState.Emulate.Cpu[0].uDebugFlags = 0;
    In(kAcpi + 0x15);
    EXPECT_EQ(MonState.Emulate.Cpu[0].uDebugFlags & DEBUG_FLAGS_HALT, 0u);
    In(kAcpi + ACPI_LV2);
    EXPECT_EQ(MonState.Emulate.Cpu[0].uDebugFlags & DEBUG_FLAGS_HALT, DEBUG_FLAGS_HALT);
    // The halt flag is cleared again so that it does not outlive the test.
    MonState.Emulate.Cpu[0].uDebugFlags = 0;
}

TEST_F(PowerMan, DisablingAcpiDecodeReleasesTheBlocksAndStopsThePmTimer)
{
    Start();
    // Without the enable bit 0x80 the blocks leave the port table, and their ports read as ones in
    // the width asked for.
    PowerManChanged(PM_ITEM_ACPI_CNTL, 0x00);
    EXPECT_EQ(In(kAcpi + 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(In(kAcpi + 0x60), 0xFFu) << "TCO";
    EXPECT_EQ(In(CPU_HOTPLUG_COUNT_PORT, 2), 0xFFFFu) << "hot-plug ports";
    EXPECT_FALSE(TimerIsQueued(&Pm().PMTimer));
    EXPECT_EQ(Pm().bACPIEnabled, 0u);
    PowerManChanged(PM_ITEM_ACPI_CNTL, 0x80);
    EXPECT_EQ(In(kAcpi + 0x60, 4), 0u) << "TCO reads zeros";
    EXPECT_EQ(In(CPU_HOTPLUG_COUNT_PORT, 2), 1u);
    // Moving the base must release the old ports as well as claim the new ones, so both ranges are
    // checked.
    PowerManChanged(PM_ITEM_PMBASE, 0x5000);
    EXPECT_EQ(In(kAcpi + 2, 2), 0xFFFFu);
    Out(0x5000 + 2, PM1_EN_PWRBTN, 2);
    EXPECT_EQ(In(0x5000 + 2, 2), PM1_EN_PWRBTN) << "the block moved";
}

TEST_F(PowerMan, SciAndTcoSelectsChooseTheirIrq)
{
    Start();
    struct Case {
        uint32_t select, irq;
    };
    LogCapture log;
    // Selects 0 to 2 give IRQ 9 to 11 and selects 4 to 7 give 16 plus the select, as 5 gives 21.
    // Select 3 has no line, which shows as an empty PicMask; the checks then use 0 in place of
    // PicInt.
    for (const Case& c : {Case{0, 9}, Case{1, 10}, Case{2, 11}, Case{3, 0}, Case{4, 20}, Case{5, 21}, Case{7, 23}}) {
        PowerManChanged(PM_ITEM_ACPI_CNTL, 0x80 | c.select);
        EXPECT_EQ(Pm().SCIIrq.PicMask != 0 ? Pm().SCIIrq.PicInt : 0u, c.irq) << "SCI select " << c.select;
        PowerManChanged(PM_ITEM_TCO_CNTL, 0x08 | c.select);
        EXPECT_EQ(Pm().TCOIrq.PicMask != 0 ? Pm().TCOIrq.PicInt : 0u, c.irq) << "TCO select " << c.select;
    }
    EXPECT_TRUE(log.Contains("[PowerManChanged] Unknown SCI IRQ 0x3"));
    // Select 4 would be IRQ 20, but without the enable bit 0x08 no source is registered.
    PowerManChanged(PM_ITEM_TCO_CNTL, 0x04);
    EXPECT_EQ(Pm().TCOIrq.PicMask, 0u) << "disabled TCO interrupt is not registered";
}

// The SCI line the guest chose goes into the state image: after the guest
// moved it back to IRQ 9, the load puts it on IRQ 11 with the bit it held
// there, and IRQ 9 keeps none of it. An image whose line does not exist
// fails the load.
TEST_F(PowerMan, TheSciLineTheGuestChoseComesBackFromAStateImage)
{
    Start();
    PowerManChanged(PM_ITEM_ACPI_CNTL, 0x80 | 2);
    const DevIrqInfo chosen = Pm().SCIIrq;
    ASSERT_EQ(chosen.PicInt, 11u);
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("pm", g_Emulate_PowerMan)}));
    constexpr uint32_t kResume = SARE_SELECT | SARE_PHASE_BEFORE_RESUME | SARE_PHASE_AFTER_RESUME;
    std::vector<uint8_t> image;
    LogCapture log;
    ASSERT_TRUE(SareTest::Save(root, image)) << log.Text();

    PowerManChanged(PM_ITEM_ACPI_CNTL, 0x80);
    ASSERT_EQ(Pm().SCIIrq.PicInt, 9u);
    const uint32_t line9 = IrqLine[9] & ~Pm().SCIIrq.PicMask;
    ASSERT_TRUE(SareTest::Load(root, image, kResume)) << log.Text();
    EXPECT_EQ(Pm().SCIIrq.PicInt, 11u);
    EXPECT_EQ(Pm().SCIIrq.ApicInt, 11u);
    EXPECT_EQ(Pm().SCIIrq.PicMask, chosen.PicMask);
    EXPECT_NE(IrqLine[11] & chosen.PicMask, 0u);
    EXPECT_EQ(IrqLine[9], line9);
    // PowerRaiseSci needs SCI_EN, and the test has not entered ACPI mode, so the bit is set
    // directly.
    Pm().ACPIState.PM1_CNT |= PM1_CNT_SCI_EN;
    PowerRaiseSci();
    EXPECT_NE(g_PicState.PicSlave.cIRQ[3], 0u) << "IRQ 11 is asserted";
    EXPECT_FALSE(SciAsserted());
    PicLowerIrq(&Pm().SCIIrq);

    std::vector<uint8_t> bad;
    DevIrqInfo& sci = Pm().SCIIrq;
    const DevIrqInfo good = sci;
    // IRQ_LINES is 24, one past the last valid line, so the saved image names a line that does not
    // exist.
    sci.PicInt = sci.ApicInt = IRQ_LINES;
    ASSERT_TRUE(SareTest::Save(root, bad)) << log.Text();
    // The live state is repaired before the load, so the refusal can only come from the image.
    sci.PicInt = good.PicInt;
    sci.ApicInt = good.ApicInt;
    EXPECT_FALSE(SareTest::Load(root, bad, kResume));
    EXPECT_TRUE(log.Contains("Interrupt source sci: IRQ 24")) << log.Text();
}

// A write acts on every register it covers, and on a status register only
// through the bytes it wrote; the decode's last eight ports lie past the
// register image, read zeros and reach no other state.
TEST_F(PowerMan, WritesActOnEachRegisterTheyCoverAndNothingPastTheImage)
{
    Start();
    Acpi().PM1_STS = PM1_STS_PWRBTN | PM1_STS_TMR;
    // Value 1 written at offset 1 is bit 8 of PM1_STS, the power button; the timer bit in the low
    // byte is not covered.
    Out(kAcpi + 1, 0x01, 1);
    EXPECT_EQ(Acpi().PM1_STS, PM1_STS_TMR) << "the high byte's write leaves the low byte's status";
    Acpi().PM1_STS = PM1_STS_TMR;
    // One dword spans two registers: PM1_STS gets zeros in the low half, and PM1_EN gets 0xFFFF in
    // the high half and keeps 0x0721 of it.
    Out(kAcpi, 0xFFFF0000u, 4);
    EXPECT_EQ(Acpi().PM1_STS, PM1_STS_TMR) << "zeros clear nothing";
    EXPECT_EQ(Acpi().PM1_EN, 0x0721u) << "PM1_EN keeps its bits in a dword write";
    Out(kAcpi, 0x00000001u, 4);
    EXPECT_EQ(Acpi().PM1_STS, 0u);
    EXPECT_EQ(Acpi().PM1_EN, 0u);

    const PowerManState before = Pm();
    // The image ends at 0x78, so the writes at 0x76 and 0x77 straddle its end. They may change its
    // last two bytes, which is why the comparison below stops at 0x76.
    for (uint16_t offset = 0x76; offset < 0x80; offset++) {
        Out(kAcpi + offset, 0xFFFFFFFF, 4);
        if (offset >= 0x78) {
            EXPECT_EQ(In(kAcpi + offset, 4), 0u) << std::hex << offset;
        }
    }
    EXPECT_EQ(std::memcmp(&Pm().GPIOState, &before.GPIOState, sizeof before.GPIOState), 0);
    EXPECT_EQ(std::memcmp(&Pm().ACPIState, &before.ACPIState, 0x76), 0);
}

// The GPIO decode spans 64 ports over ten registers: the rest reads zeros
// and reaches no other state.
TEST_F(PowerMan, GpioRegistersAndThePortsPastThem)
{
    Start();
    EXPECT_EQ(In(kGpio, 4), 0x1A003180u);
    EXPECT_EQ(In(kGpio + 0x14, 4), 0x06630000u) << "GPO_TTL on every read";
    // Worked through: clearing bits 16 to 23 gives 0x12005678, and 0x5678 | 0x39DB is 0x7FFB.
    Out(kGpio + 4, 0x12345678, 4);
    EXPECT_EQ(In(kGpio + 4, 4), 0x12007FFBu) << "bits 16-23 cleared, 0x39DB forced on";
    const PowerManState before = Pm();
    // Ten registers fill 40 bytes. Starting at 38 makes the first writes cross that end, so bytes
    // 38 and 39 land in the last register and the rest must vanish.
    for (uint16_t offset = 38; offset < 64; offset++) {
        Out(kGpio + offset, 0xFFFFFFFF, 4);
        const uint32_t v = In(kGpio + offset, 4);
        if (offset >= 40) {
            EXPECT_EQ(v, 0u) << offset;
        }
    }
    EXPECT_EQ(std::memcmp(&Pm().ACPIState, &before.ACPIState, sizeof before.ACPIState), 0);
    EXPECT_EQ(Pm().GPIOState.GPI_INV & 0xFFFF0000u, 0xFFFF0000u) << "the last register's own bytes";
    EXPECT_EQ(Pm().State, before.State);
    EXPECT_EQ(Pm().APMEntry32, before.APMEntry32);
}

TEST_F(PowerMan, TheGuestFamilyThatStartsInAcpiModeHasSciEnabled)
{
    Start(815, 0x0E00);
    EXPECT_EQ(Acpi().PM1_CNT & PM1_CNT_SCI_EN, PM1_CNT_SCI_EN);
    EXPECT_EQ(Pm().bACPIEnabled, 1u) << "the 815 class's enable bit 0x10";
    // ACPI mode is switched off first, so the reset has to set SCI_EN again rather than merely
    // leave it alone.
    Out(APM_CNT_PORT, 0xF0);
    DevicesMachineReset();
    EXPECT_EQ(Acpi().PM1_CNT & PM1_CNT_SCI_EN, PM1_CNT_SCI_EN) << "and again after a machine reset";
}

// A machine reset clears what the chipset's core well holds and keeps the
// resume and RTC wells' bits: the wake, button and alarm status and
// enables, the sleep type and the general-purpose events. SCI_EN clears, so
// the SCI falls and a kept status with its enable raises none.
TEST_F(PowerMan, AMachineResetKeepsOnlyTheResumeWellsBits)
{
    Start();
    struct Reg {
        const char* name;
        uint16_t offset;
        uint32_t size, set, afterReset;
    };
    // Each row gives the bits planted and those left after the reset. PM1_CNT goes from 0x1C05 to
    // 0x1C00: the sleep type in bits 10 to 12 stays, while SCI_EN in bit 0 goes.
    const Reg regs[] = {
        {"PM1_STS", 0x00, 2, 0x8F21, 0x8F00},
        {"PM1_EN", 0x02, 2, 0x0721, 0x0700},
        {"PM1_CNT", 0x04, 4, 0x1C05, 0x1C00},
        {"PROC_CNT", 0x10, 4, 0x10, 0},
        {"GPE0_STS", 0x28, 2, 0x4400, 0x4400},
        {"GPE0_EN", 0x2A, 2, 0x0400, 0x0400},
        {"GPIO_STS", 0x2C, 2, 0x0011, 0x0011},
        {"GPIO_EN", 0x2E, 2, 0x0010, 0x0010},
        {"SMI_EN", 0x30, 4, 0x68FF, 0},
        {"SMI_STS", 0x34, 4, 0x1FF7C, 0},
        {"MON_SMI", 0x40, 2, 0xAB00, 0},
        {"DEVACT_STS", 0x44, 4, 0x3FEF, 0},
        {"DEVTRAP_EN", 0x48, 4, 0x3C2F, 0},
    };
    for (const Reg& r : regs)
        std::memcpy(reinterpret_cast<uint8_t*>(&Acpi()) + r.offset, &r.set, r.size);
    Out(APM_STS_PORT, 0x5A);
    Pm().bAPMEnabled = 0;
    Pm().APMEntry16 = 0x1234;
    // Planting bits in the image runs no handler. Writing the same enables through the port makes
    // the monitor look at the pending events and raise the SCI.
    Out(kAcpi + 2, 0x0721, 2);
    ASSERT_TRUE(SciAsserted());
    const PowerManState before = Pm();

    DevicesMachineReset();

    for (const Reg& r : regs) {
        // Zeroed first because a two-byte register fills only the low half.
        uint32_t now = 0;
        std::memcpy(&now, reinterpret_cast<uint8_t*>(&Acpi()) + r.offset, r.size);
        EXPECT_EQ(now, r.afterReset) << r.name;
    }
    EXPECT_FALSE(SciAsserted());
    EXPECT_EQ(In(APM_CNT_PORT), 0u);
    EXPECT_EQ(In(APM_STS_PORT), 0u);
    EXPECT_EQ(Pm().bAPMEnabled, 1u);
    EXPECT_EQ(Pm().APMEntry16, 0u);
    // The port base and the SCI's line are configuration, so the reset must leave them where they
    // were.
    EXPECT_EQ(Pm().uiACPIBase, before.uiACPIBase);
    EXPECT_EQ(Pm().SCIIrq.PicInt, before.SCIIrq.PicInt);
    Out(APM_CNT_PORT, 0xF1);
    EXPECT_TRUE(SciAsserted()) << "the kept power button with its enable, once ACPI mode is on again";
}

} // namespace
