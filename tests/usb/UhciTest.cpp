// The UHCI register file through the guest's ports: the write rules, the
// frame clock, the interrupt line, the requests to the worker.
#include <gtest/gtest.h>

#include <random>

#include "Core/Diag/PerfCounters.h"
#include "support/LogCapture.h"
#include "usb/UsbMachine.h"

using namespace Mon;

namespace {

// Checks the UHCI registers from both sides: Uhc and SetUhc make the guest's accesses, while
// UhcWord reaches the stored word directly, to plant a state or to see a result without a guest
// read. Area holds the words shared with the worker, and Syncs and Kicks count the calls made to
// it. No worker serves here, so a request stays where it was posted and HCH changes only when the
// monitor or the test changes it. Each test starts the controller before touching a register.
class Uhci : public UsbMachine {
protected:
    void StartUhc(const std::string& settings = "") { Start(USB_UHC, settings); }
};

TEST_F(Uhci, StartUpValuesAndIdentity)
{
    StartUhc();
    EXPECT_EQ(PciConfigRead(UHC_BDF, PCI_VENDOR_ID), 0x26588086u);
    EXPECT_EQ(PciConfigRead(UHC_BDF, 0x08) >> 8, 0x0C0300u);
    struct {
        uint32_t offset, size, value;
    } rows[] = {{UHC_USBCMD, 2, 0}, {UHC_USBSTS, 2, 0x20}, {UHC_USBINTR, 2, 0}, {UHC_FRNUM, 2, 0},
                {UHC_SOFMOD, 1, 0x40}, {UHC_PORTSC0, 2, 0x80}, {UHC_PORTSC1, 2, 0x80}, {UHC_LOOPDATA, 1, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(Uhc(r.offset, r.size), r.value) << r.offset;
}

// Reads take the register alone; writes of a size a register does not
// take go in pieces; ports between registers answer 0.
TEST_F(Uhci, AccessSizes)
{
    StartUhc();
    UhcWord(UHC_USBCMD) = 0x0040;
    EXPECT_EQ(Uhc(UHC_USBCMD, 4), 0x40u) << "a 32-bit read is USBCMD zero-extended";
    EXPECT_EQ(Uhc(0x01, 1), 0u);
    SetUhc(UHC_USBCMD, 0x01, 1);
    EXPECT_EQ(UhcWord(UHC_USBCMD), 0x01u) << "a byte write clears bits 8-15";
    UhcWord(UHC_USBSTS) = 0x21;
    // The write splits into 0x0000 for USBCMD and 0x0001 for USBSTS. The 1 lands on INT, so 0x21
    // becomes 0x20.
    SetUhc(UHC_USBCMD, 0x00010000, 4);
    EXPECT_EQ(UhcWord(UHC_USBCMD), 0u);
    EXPECT_EQ(UhcWord(UHC_USBSTS), 0x20u) << "the upper half cleared INT in USBSTS";
    // 0x0E lies between SOFMOD and PORTSC0; the write must not spill into a neighbour.
    SetUhc(0x0E, 0xAB, 1);
    EXPECT_EQ(Uhc(UHC_SOFMOD, 1), 0x40u);
}

TEST_F(Uhci, WriteRules)
{
    StartUhc();
    UhcWord(UHC_USBSTS) = 0x3F;
    SetUhc(UHC_USBSTS, 0x3F);
    EXPECT_EQ(UhcWord(UHC_USBSTS), 0x20u) << "write 1 to clear, HCH stays";
    SetUhc(UHC_USBINTR, 0xFFFF);
    EXPECT_EQ(UhcWord(UHC_USBINTR), 0xFu);
    // Halted: FRNUM keeps 11 bits, FLBASEADD is 4 KB aligned.
    SetUhc(UHC_FRNUM, 0xFFFF);
    EXPECT_EQ(UhcWord(UHC_FRNUM), 0x7FFu);
    SetUhc(UHC_FLBASEADD, 0x12345FFF, 4);
    EXPECT_EQ(Uhc(UHC_FLBASEADD, 4), 0x12345000u);
    // Running: both ignored.
    UhcWord(UHC_USBSTS) = 0;
    // A clear HCH in the stored word is enough to count as running: RS was not set here.
    SetUhc(UHC_FRNUM, 5);
    SetUhc(UHC_FLBASEADD, 0x1000, 4);
    EXPECT_EQ(UhcWord(UHC_FRNUM), 0x7FFu);
    EXPECT_EQ(Uhc(UHC_FLBASEADD, 4), 0x12345000u);
}

TEST_F(Uhci, PortscMasks)
{
    StartUhc();
    // The third row traced: 0x1244 is suspend, reset, resume and enable; joined to the connect bit
    // and bit 7 of the old 0x0081 it gives 0x12C5. The last row has no bit 7 and does not gain
    // one.
    struct {
        uint16_t old, written, expected;
    } rows[] = {
        {0x008F, 0x000A, 0x0081},   // both change bits cleared; enable takes the written 0
        {0x008F, 0x000E, 0x0085},   // ... or the written 1
        {0x0081, 0x1244, 0x12C5},   // enable, resume, reset, suspend take the value
        {0x12C5, 0x0000, 0x0081},
        {0x0881, 0x0800, 0x0081},   // over-current change clears by writing 1
        {0x0531, 0x0000, 0x0531},   // line status, low speed, over-current kept
    };
    for (const auto& r : rows) {
        // The old value is planted directly, because a guest write would itself pass through the
        // masks under test.
        UhcWord(UHC_PORTSC1) = r.old;
        SetUhc(UHC_PORTSC1, r.written);
        EXPECT_EQ(UhcWord(UHC_PORTSC1), r.expected) << std::hex << r.old << " " << r.written;
    }
}

TEST_F(Uhci, CommandAndPortWritesSyncTheWorker)
{
    StartUhc();
    const uint32_t kicks = Kicks();
    Uhc(UHC_USBINTR);
    EXPECT_TRUE(Area().worker & USB_WORKER_READY);
    EXPECT_EQ(Area().activity, USB_ACTIVITY_UHC);
    EXPECT_EQ(Kicks(), kicks + 1) << "the first access wakes the worker";
    // Takes the posted bits as the worker would, so that a new post can be told from the old one.
    Area().activity = 0;
    Uhc(UHC_USBINTR);
    EXPECT_EQ(Area().activity, 0u) << "later reads post nothing";
    SetUhc(UHC_USBCMD, UHC_CMD_RS);
    EXPECT_EQ(Syncs(), 1u);
    EXPECT_EQ(Area().activity, USB_ACTIVITY_UHC | USB_ACTIVITY_FRAME);
    EXPECT_EQ(UhcWord(UHC_USBSTS) & UHC_STS_HCH, UHC_STS_HCH) << "the worker starts the controller";
    SetUhc(UHC_PORTSC0, 0);
    EXPECT_EQ(Syncs(), 2u);
    // USBINTR does not need the worker at once, so unlike USBCMD and PORTSC it leaves the count at
    // 2.
    SetUhc(UHC_USBINTR, 0);
    EXPECT_EQ(Syncs(), 2u);
}

TEST_F(Uhci, GlobalResetEdgesMarkTheWorker)
{
    StartUhc();
    SetUhc(UHC_USBCMD, UHC_CMD_GRESET);
    EXPECT_TRUE(Area().worker & USB_WORKER_UHC_RESET);
    // Letting go of the reset takes the mark back even though no worker has served it.
    SetUhc(UHC_USBCMD, 0);
    EXPECT_FALSE(Area().worker & USB_WORKER_UHC_RESET);
}

TEST_F(Uhci, HaltedFrameClockFollowsVirtualTime)
{
    StartUhc();
    EXPECT_EQ(Uhc(UHC_FRNUM), 0u) << "the first read starts the clock";
    Advance(2500);
    const uint32_t one = Uhc(UHC_FRNUM);
    // 2500 us hold two whole frames; the upper bound leaves room for where the first read fell
    // within a frame.
    EXPECT_GE(one, 2u);
    EXPECT_LE(one, 3u);
    // One more frame takes 0x7FF to 0x800, which 11 bits store as 0.
    UhcWord(UHC_FRNUM) = 0x7FF;
    Advance(1000);
    EXPECT_EQ(Uhc(UHC_FRNUM), 0u) << "wraps at 11 bits";
}

TEST_F(Uhci, AStalledFrameNumberForcesAFramePass)
{
    StartUhc();
    // With HCH clear the frame number is the worker's to move, and none runs here, so it stands
    // still.
    UhcWord(UHC_USBSTS) = 0;
    UhcWord(UHC_USBCMD) = UHC_CMD_RS;
    // The counter may be absent, and may already hold a count, so only its growth is compared.
    const uint64_t forced = g_PerfCounters.pUhcFrnumForced ? g_PerfCounters.pUhcFrnumForced->uValue : 0;
    // This read starts the measure. The next comes at 2000 us, under the limit, and the third at
    // 3500 us, over it.
    Uhc(UHC_FRNUM);
    Advance(2000);
    Uhc(UHC_FRNUM);
    EXPECT_EQ(Syncs(), 0u);
    Advance(1500);
    Uhc(UHC_FRNUM);
    EXPECT_EQ(Syncs(), 1u) << "unchanged for more than 3 ms";
    if (g_PerfCounters.pUhcFrnumForced)
        EXPECT_EQ(g_PerfCounters.pUhcFrnumForced->uValue, forced + 1);
    // The 5000 us alone would force a pass, but the read finds 9 in place of the old number and
    // begins measuring anew.
    UhcWord(UHC_FRNUM) = 9;
    Advance(5000);
    Uhc(UHC_FRNUM);
    EXPECT_EQ(Syncs(), 1u) << "a changed frame number restarts the measure";
}

// The traces at log level 4 name the bits, and take nothing of the clock.
TEST_F(Uhci, TracesNameTheBits)
{
    StartUhc();
    g_Uhc.iLogLevel = 4;
    LogCapture log;
    SetUhc(UHC_USBSTS, 0x3F);
    EXPECT_TRUE(log.Contains("[UHC] Write to 0x02 (USBSTA) : 0x3f (INT INTERR RSM_DET HSERR HCPERR HCH ), old: 0x20 (HCH )"))
        << log.Text();
    UhcWord(UHC_USBSTS) = 0;
    SetUhc(UHC_FRNUM, 7);
    EXPECT_TRUE(log.Contains("[UHC] Write to 0x06 (FRNUM) : 0x7, old: 0x0, ignored"));
    // The trace shows the old FRNUM; fetching it must not count as a guest read, which would start
    // the stall measure.
    EXPECT_EQ(g_Uhc.uFrnumStallStart, 0u);
    Uhc(UHC_PORTSC0);
    EXPECT_TRUE(log.Contains("[UHC] Read from 0x10 (PORTSC[0]) : 0x80 ()"));
}

TEST_F(Uhci, InterruptLine)
{
    StartUhc();
    UhcWord(UHC_USBSTS) = UHC_STS_INT;
    // The host asks for the interrupt through this word; UhcOnHostInterrupt takes it back to 0
    // whether or not the line rises.
    Area().uhc_irq = 1;
    UhcOnHostInterrupt();
    EXPECT_TRUE(Raised(g_Uhc.Int)) << "USBINTR clear: the host decides";
    EXPECT_EQ(Area().uhc_irq, 0u);
    // Writing USBINTR evaluates the line again: INT is set and IOC now enables it, so the line
    // stays up.
    SetUhc(UHC_USBINTR, UHC_INTR_IOC);
    EXPECT_TRUE(Raised(g_Uhc.Int)) << "the condition holds: the line is kept";
    SetUhc(UHC_USBSTS, UHC_STS_INT);
    EXPECT_FALSE(Raised(g_Uhc.Int));
    Area().uhc_irq = 1;
    UhcOnHostInterrupt();
    EXPECT_FALSE(Raised(g_Uhc.Int)) << "no status bit, nothing raised";
    // A system error stops the controller and marks the function.
    UhcWord(UHC_USBSTS) = UHC_STS_HSERR;
    UhcWord(UHC_USBCMD) = UHC_CMD_RS;
    // No request is set in uhc_irq this time: the error bit in USBSTS is enough.
    UhcOnHostInterrupt();
    EXPECT_EQ(UhcWord(UHC_USBCMD) & UHC_CMD_RS, 0);
    EXPECT_TRUE(UhcWord(UHC_USBSTS) & UHC_STS_HCH);
    EXPECT_TRUE(PciConfigRead(UHC_BDF, PCI_STATUS, 2) & 0x100);
}

TEST_F(Uhci, UnmappingARunningControllerResetsIt)
{
    StartUhc();
    PciConfigWrite(UHC_BDF, PCI_COMMAND, 0, 2);
    EXPECT_EQ(g_Uhc.BasePort, 0u);
    EXPECT_EQ(Syncs(), 0u) << "halted: only logged";
    // With I/O decoding off nobody claims the port, and the read gives all ones.
    EXPECT_EQ(PortIn(kUhc, 2), 0xFFFFu);
    PciConfigWrite(UHC_BDF, PCI_COMMAND, PCI_COMMAND_IO, 2);
    UhcWord(UHC_USBSTS) = 0;
    PciConfigWrite(UHC_BDF, PCI_COMMAND, 0, 2);
    // HCRESET is still set because only the worker clears it; the sync is the request to do so.
    EXPECT_TRUE(UhcWord(UHC_USBCMD) & UHC_CMD_HCRESET);
    EXPECT_EQ(Syncs(), 1u);
}

TEST_F(Uhci, ResumeReportsPortsDisconnected)
{
    StartUhc();
    UhcWord(UHC_PORTSC0) = 0x85;
    UhcWord(UHC_USBCMD) = UHC_CMD_EGSM;
    UhcWord(UHC_USBINTR) = UHC_INTR_RSM;
    Area().port[0] = USB_PORT_RESET;
    // Left over from before the resume. Only READY may survive, since a pass or reset in progress
    // then is no longer under way.
    Area().worker = USB_WORKER_READY | USB_WORKER_WIP | USB_WORKER_UHC_RESET;
    UhcAfterResume(0x30040);
    // 0x85 was a connected, enabled port. Both bits go and both change bits come on, so the
    // guest's driver notices the loss.
    EXPECT_EQ(UhcWord(UHC_PORTSC0), 0x80u | UHC_PORT_CSTA_CH | UHC_PORT_EN_CH | UHC_PORT_RESUME);
    EXPECT_TRUE(UhcWord(UHC_USBCMD) & UHC_CMD_FGR);
    EXPECT_TRUE(UhcWord(UHC_USBSTS) & (UHC_STS_RSM_DET | UHC_STS_INT));
    EXPECT_EQ(Area().port[0], 0u);
    EXPECT_EQ(Area().worker, USB_WORKER_READY);
    EXPECT_TRUE(Raised(g_Uhc.Int)) << "an old image's pending interrupt";
}

// Random accesses of every size over the 32 ports, with the host changing
// the file beside them: the registers keep their widths and the line
// follows the rule.
TEST_F(Uhci, SeededRandomAccesses)
{
    StartUhc();
    // A fixed seed makes a failing step repeatable.
    std::mt19937 rng(141);
    static constexpr uint32_t sizes[3] = {1, 2, 4};
    for (uint32_t step = 0; step < 4000; step++) {
        const uint32_t size = sizes[rng() % 3];
        const uint32_t offset = rng() % 32;
        switch (rng() % 6) {
        case 0:
        case 1: {
            // Guest writes here never ask for a reset, whatever the offset.
            SetUhc(offset, rng() & ~uint32_t(UHC_CMD_GRESET | UHC_CMD_HCRESET), size);
            const uint16_t sts = UhcWord(UHC_USBSTS), intr = UhcWord(UHC_USBINTR);
            // The host's case below can plant wider values, so the four-bit width is checked only
            // just after a write to the register itself.
            if (offset == UHC_USBINTR && size > 1)
                ASSERT_LE(intr, 0xFu);
            // INT needs IOC or short packet enabled (0xC), INTERR needs bit 0 and RSM_DET bit 1;
            // the two error bits, 0x18, need no enable.
            const bool holds = ((sts & UHC_STS_INT) && (intr & 0xC)) || ((sts & UHC_STS_INTERR) && (intr & 1)) ||
                               ((sts & UHC_STS_RSM_DET) && (intr & 2)) || (sts & 0x18);
            // Checked one way only: a planted status bit can make the condition hold without
            // having raised the line.
            if ((offset == UHC_USBSTS || offset == UHC_USBINTR) && !holds)
                ASSERT_FALSE(Raised(g_Uhc.Int));
            break;
        }
        case 2: Uhc(offset, size); break;
        case 3: UhcWord((rng() % 20) & ~1u) = uint16_t(rng()); break;
        case 4:
            Area().uhc_irq = rng() % 2;
            UhcOnHostInterrupt();
            ASSERT_EQ(Area().uhc_irq, 0u);
            break;
        // Steps of up to 5 ms fall on both sides of the 3 ms stall limit.
        default: Advance(rng() % 5000); break;
        }
    }
}

} // namespace
