// The EHCI window through guest-physical accesses: the write rules, the
// frame index, the ports, the doorbell and the idle poll.
#include <gtest/gtest.h>

#include <random>

#include "Core/HostLink/CheckAsync.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "support/LogCapture.h"
#include "usb/UsbMachine.h"

using namespace Mon;

namespace {

class Ehci : public UsbMachine {
protected:
    // The test host's guest pages are not the image's, so reads trap.
    void StartEhc(const std::string& settings = "devices.usb.ehc_emulate_read=1\n", int32_t osType = 0)
    {
        Start(USB_EHC, settings, osType);
    }
    uint32_t& Port(uint32_t i) { return EhcWord(EHC_PORTSC + 4 * i); }
    void Doorbell(int32_t os);
};

TEST_F(Ehci, StartUpImageAndIdentity)
{
    StartEhc();
    EXPECT_EQ(PciConfigRead(EHC_BDF, PCI_VENDOR_ID), 0x265C8086u);
    EXPECT_EQ(PciConfigRead(EHC_BDF, 0x08) >> 8, 0x0C0320u);
    EXPECT_EQ(PciConfigRead(EHC_BDF, 0x60, 2), 0x2020u);
    struct {
        uint32_t offset, value;
    } rows[] = {{0x00, 0x01000020}, {0x04, 0x0F},        {EHC_USBCMD, 0x00080000}, {EHC_USBSTS, 0x1000},
                {EHC_FRINDEX, 1},   {EHC_CONFIGFLAG, 1}, {EHC_PORTSC, 0x1000},     {EHC_PORTSC + 56, 0x1000}};
    for (const auto& r : rows)
        EXPECT_EQ(Ehc(r.offset), r.value) << r.offset;
}

TEST_F(Ehci, ReadsBeyondTheWindow)
{
    StartEhc();
    LogCapture log;
    EhcWord(0x3FC) = 0x11223344;
    EXPECT_EQ(Ehc(0x3FC), 0x11223344u);
    EXPECT_FALSE(log.Contains("unreferenced"));
    uint8_t bytes[4];
    EhcMmioRead(kEhc + 0x3FE, 4, bytes, nullptr);
    EXPECT_EQ(bytes[0], 0x22);
    EXPECT_EQ(bytes[1], 0x11);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0xFF);
    EXPECT_TRUE(log.Contains("EHC controller catch unreferenced memory READ at offset 1022 Size 4"));
    EXPECT_EQ(Ehc(0x400), 0xFFFFFFFFu);
    SetEhc(0x404, 5);
}

TEST_F(Ehci, RunAndHaltFollowUsbcmd)
{
    StartEhc();
    SetEhc(EHC_USBCMD, 0x00080001);
    EXPECT_EQ(EhcWord(EHC_USBSTS) & EHC_STS_HALT, 0u);
    Area().worker = 0;
    SetEhc(EHC_USBCMD, 0x00080000);
    EXPECT_TRUE(EhcWord(EHC_USBSTS) & EHC_STS_HALT);
    EXPECT_TRUE(Area().worker & USB_WORKER_READY);
    EXPECT_TRUE(Area().activity & USB_ACTIVITY_EHC);
    // The schedules' status follows their enables; list size and LRESET
    // keep their value.
    SetEhc(EHC_USBCMD, 0x00000030 | 0x0C | 0x80);
    EXPECT_EQ(EhcWord(EHC_USBCMD), 0x30u);
    EXPECT_EQ(EhcWord(EHC_USBSTS) & (EHC_STS_PSS | EHC_STS_ASS), EHC_STS_PSS | EHC_STS_ASS);
    SetEhc(EHC_USBCMD, 0);
    EXPECT_EQ(EhcWord(EHC_USBSTS) & (EHC_STS_PSS | EHC_STS_ASS), 0u);
}

TEST_F(Ehci, ResetRestoresTheImageAndKeepsConnections)
{
    StartEhc();
    EhcWord(EHC_PERIODICLISTBASE) = 0x1000;
    Port(3) = 0x1005;
    SetEhc(EHC_USBCMD, EHC_CMD_RESET);
    EXPECT_EQ(Ehc(EHC_USBCMD), 0x00080000u);
    EXPECT_EQ(Ehc(EHC_PERIODICLISTBASE), 0u);
    EXPECT_EQ(Port(3), 0x1003u);
    EXPECT_EQ(Port(2), 0x1000u);
    EXPECT_TRUE(Area().worker & USB_WORKER_EHC_RESET);
}

TEST_F(Ehci, WriteRules)
{
    StartEhc();
    struct {
        uint32_t offset, before, written, after;
    } rows[] = {
        {EHC_USBSTS, 0x103F, 0x3F, 0x1000},                     // write 1 to clear bits 0-5
        {EHC_USBINTR, 0x0, 0xFFFFFFFF, 0x3F},
        {EHC_FRINDEX, 0xC000, 0xFFFF, 0xFFFF},                  // bits 0-13 from the value
        {EHC_PERIODICLISTBASE, 0x123, 0xABCDEFFF, 0xABCDE123},
        {EHC_ASYNCLISTADDR, 0x1F, 0xFFFFFFE0, 0xFFFFFFFF},
        {EHC_CONFIGFLAG, 1, 0, 1},
        {EHC_CTRLDSSEGMENT, 0, 5, 0},
    };
    for (const auto& r : rows) {
        EhcWord(r.offset) = r.before;
        SetEhc(r.offset, r.written);
        EXPECT_EQ(EhcWord(r.offset), r.after) << std::hex << r.offset;
    }
}

TEST_F(Ehci, PortWrites)
{
    StartEhc();
    // Disabling an enabled port asks the worker to enumerate it again.
    Port(0) = 0x1005;
    SetEhc(EHC_PORTSC, 0x1001);
    EXPECT_EQ(Port(0), 0x1001u);
    EXPECT_EQ(Area().port[2], USB_PORT_RENUM);
    // A reset is posted and clears enable and suspend; its end with a device
    // present enables the port.
    Port(1) = 0x1085;
    SetEhc(EHC_PORTSC + 4, 0x1101);
    EXPECT_EQ(Port(1), 0x1101u);
    EXPECT_EQ(Area().port[3], USB_PORT_RESET);
    SetEhc(EHC_PORTSC + 4, 0x1001);
    EXPECT_EQ(Port(1), 0x1005u);
    // Change bits clear by writing 1; the wake enables take the value.
    Port(2) = 0x102B;
    SetEhc(EHC_PORTSC + 8, 0x0070102A);
    EXPECT_EQ(Port(2), 0x00701001u);
    // Ownership moves only with a device connected, and then the port is
    // the companion's.
    Port(4) = 0x1000;
    SetEhc(EHC_PORTSC + 16, 0x3000);
    EXPECT_EQ(Port(4), 0x1000u);
    Port(4) = 0x1001;
    SetEhc(EHC_PORTSC + 16, 0x3100);
    EXPECT_EQ(Port(4), 0x3101u);
    EXPECT_EQ(Area().port[6], 0u);
    // Suspend and resume tell the worker.
    Area().worker = USB_WORKER_READY;
    Port(5) = 0x1005;
    SetEhc(EHC_PORTSC + 20, 0x1085);
    EXPECT_EQ(Port(5), 0x1085u);
    EXPECT_TRUE(Area().worker & USB_WORKER_EHC_SUSPEND_RESUME);
}

// The doorbell answered at once while the worker is idle, and the host's
// interrupt requests; guest type 0x807 takes no doorbell interrupt.
void Ehci::Doorbell(int32_t os)
{
    StartEhc("devices.usb.ehc_emulate_read=1\n", os);
    SetEhc(EHC_USBINTR, EHC_STS_AA);
    SetEhc(EHC_USBCMD, EHC_CMD_IAA);
    EXPECT_EQ(EhcWord(EHC_USBCMD) & EHC_CMD_IAA, 0u);
    EXPECT_TRUE(EhcWord(EHC_USBSTS) & EHC_STS_AA);
    EXPECT_EQ(Raised(g_Ehc.Int), os != 0x807);
    SetEhc(EHC_USBSTS, EHC_STS_AA);
    EXPECT_FALSE(Raised(g_Ehc.Int));
    // With the worker busy the doorbell waits for it.
    Area().worker |= USB_WORKER_WIP;
    SetEhc(EHC_USBCMD, EHC_CMD_IAA);
    EXPECT_TRUE(EhcWord(EHC_USBCMD) & EHC_CMD_IAA);
    EhcWord(EHC_USBSTS) |= 1;
    SetEhc(EHC_USBINTR, 1);
    Area().ehc_irq = 1;
    EhcOnHostInterrupt();
    EXPECT_TRUE(Raised(g_Ehc.Int));
    EXPECT_EQ(Area().ehc_irq, 0u);
}

TEST_F(Ehci, TheDoorbellInterrupts) { Doorbell(0); }
TEST_F(Ehci, TheDoorbellDoesNotInterruptGuestType807) { Doorbell(0x807); }

TEST_F(Ehci, EmulatedFrameIndex)
{
    StartEhc();
    ASSERT_TRUE(g_Ehc.uFlags & EHC_EMULATE_FRINDEX);
    EXPECT_EQ(Ehc(EHC_FRINDEX), 1u) << "the first read only takes the time";
    Advance(1000);
    EXPECT_EQ(Ehc(EHC_FRINDEX), 9u);
    // Crossing bit 13 (1024 entries) sets FLR and, enabled, interrupts.
    SetEhc(EHC_USBINTR, EHC_STS_FLR);
    EhcWord(EHC_FRINDEX) = 0x1FF9;
    Advance(1000);
    EXPECT_EQ(Ehc(EHC_FRINDEX), 0x2001u);
    EXPECT_TRUE(EhcWord(EHC_USBSTS) & EHC_STS_FLR);
    EXPECT_TRUE(Raised(g_Ehc.Int));
    // With the periodic schedule on the worker keeps it.
    EhcWord(EHC_USBCMD) |= EHC_CMD_PSE;
    Advance(1000);
    EXPECT_EQ(Ehc(EHC_FRINDEX), 0x2001u);
    EXPECT_EQ(g_Ehc.uTime64, 0u);
}

TEST_F(Ehci, IdlePollAsksForBoundedFramePasses)
{
    StartEhc();
    EXPECT_EQ(EhcPollSchedule(), 0u) << "not running";
    EhcWord(EHC_USBCMD) = EHC_CMD_RUN | EHC_CMD_ASE;
    Area().activity = 0;
    EhcPollSchedule();
    EXPECT_TRUE(Area().worker & USB_WORKER_SCHEDULED);
    EXPECT_EQ(Area().activity, USB_ACTIVITY_FRAME);
    EXPECT_EQ(Area().hlt_count, 1u);
    EhcPollSchedule();
    EXPECT_EQ(Area().hlt_count, 1u) << "a pass already asked";
    Area().worker &= ~USB_WORKER_SCHEDULED;
    EhcPollSchedule();
    Area().worker &= ~USB_WORKER_SCHEDULED;
    EhcPollSchedule();
    EXPECT_EQ(Area().hlt_count, 2u) << "at most hlt_count_max + 1 passes";
    Ehc(EHC_USBSTS);
    EXPECT_EQ(Area().hlt_count, 0u);
    __atomic_fetch_or(AsyncEventWord(), ASYNC_EVENT_EHCI, __ATOMIC_SEQ_CST);
    EXPECT_EQ(EhcPollSchedule(), 1u);
    __atomic_fetch_and(AsyncEventWord(), ~ASYNC_EVENT_EHCI, __ATOMIC_SEQ_CST);
}

TEST_F(Ehci, ResumeReportsPortsDisconnected)
{
    StartEhc();
    Port(0) = 0x1085;
    Area().port[2] = USB_PORT_RESET;
    EhcAfterResume(0);
    EXPECT_EQ(Port(0), 0x100Au);
    EXPECT_TRUE(EhcWord(EHC_USBSTS) & EHC_STS_PCD);
    EXPECT_EQ(Area().port[2], 0u);
}

TEST_F(Ehci, SeededRandomAccesses)
{
    StartEhc();
    std::mt19937 rng(142);
    static constexpr uint32_t sizes[4] = {1, 2, 4, 8};
    for (uint32_t step = 0; step < 4000; step++) {
        const uint32_t size = sizes[rng() % 4];
        const uint32_t offset = (rng() % 0x480) & ~(size - 1);
        switch (rng() % 6) {
        case 0:
        case 1: {
            uint64_t v = uint64_t(rng()) << 32 | rng();
            if (offset == EHC_USBCMD)
                v &= ~uint64_t(EHC_CMD_RESET);
            PhyMemWrite(kEhc + offset, size, &v);
            break;
        }
        case 2: {
            uint64_t v;
            PhyMemRead(kEhc + offset, size, &v);
            break;
        }
        case 3: EhcWord((rng() % 0xA0) & ~3u) = rng(); break;
        case 4:
            Area().ehc_irq = rng() % 2;
            EhcOnHostInterrupt();
            EhcPollSchedule();
            break;
        default: Advance(rng() % 3000); break;
        }
        ASSERT_EQ(Area().ehc_irq, 0u);
        ASSERT_LE(Area().hlt_count, Area().hlt_count_max + 1);
    }
}

} // namespace
