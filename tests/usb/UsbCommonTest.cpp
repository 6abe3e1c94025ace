// What the controllers share: which exist, the worker words, the dump and
// the machine reset.
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "usb/UsbMachine.h"

using namespace Mon;

namespace {

// Starts machines with different sets of controllers and checks what they share: presence on the
// PCI bus, the worker's registration, the state dump and the reset. Register values are planted
// directly in the stored words, so a test can put a controller in a running state without a
// worker.
class UsbCommon : public UsbMachine {};

TEST_F(UsbCommon, TheMaskChoosesTheControllers)
{
    struct {
        uint32_t mask;
        bool uhc, ehc, xhc;
    } rows[] = {{0x6, false, true, true}, {0, false, false, false}, {0x7 | 0x10, true, true, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mask);
        Start(r.mask);
        EXPECT_EQ(PciFindDevice(UHC_BDF) != nullptr, r.uhc);
        EXPECT_EQ(PciFindDevice(EHC_BDF) != nullptr, r.ehc);
        EXPECT_EQ(PciFindDevice(XHC_BDF) != nullptr, r.xhc);
        // The index is kept in g_Uhc even when there is no UHCI: mask 0x6 must register too.
        EXPECT_EQ(g_Uhc.iAsyncDevIndex >= 0, r.mask != 0) << "the worker is registered only for a controller";
        // Bit 4 of the last mask names no controller, so 0x17 reports 7.
        EXPECT_EQ(UsbControllers(), r.mask & 7);
        // The order of the rows matters: EHCI exists in the first and not in the second, so a
        // stale pointer would show.
        EXPECT_EQ(g_Ehc.pUsbArea != nullptr, r.ehc) << "nothing left of the machine before";
        for (uint32_t bdf : {UHC_BDF, EHC_BDF, XHC_BDF})
            if (PciFindDevice(bdf))
                PciConfigWrite(bdf, PCI_COMMAND, 0, 2);
        PciBoardStop();
        PciBoardStart(board_);
    }
}

TEST_F(UsbCommon, TheDumpNamesTheWordsAndEachController)
{
    Start(USB_UHC | USB_EHC | USB_XHC, "", 0x700);
    Area().worker = USB_WORKER_READY | USB_WORKER_SLEEPING;
    // Port words are numbered across the controllers: 3 belongs to EHCI, 16 to xHCI.
    Area().port[3] = USB_PORT_RESET;
    Area().port[16] = USB_PORT_RENUM;
    LogCapture log;
    UsbDumpState();
    for (const char* line : {"usb.enable = 0x7 (UHC EHC XHC )", "usb.worker = 0xa (READY SLEEPING )",
                             "usb.port[3 (EHC)] = 0x1 (RESET )", "usb.port[16 (XHC)] = 0x2 (RENUM )",
                             "usb.uhc.locked = no", "usb.uhc.USBSTA = 0x20 (HCH )", "usb.ehc.USB20STS = 0x1000 (HALT )",
                             "usb.xhc.type = Intel", "usb.xhc.USBSTS = 0x1 (HCH )"})
        EXPECT_TRUE(log.Contains(line)) << line;
    // A port whose word is 0 gets no line.
    EXPECT_FALSE(log.Contains("usb.port[0 "));
}

TEST_F(UsbCommon, AMachineResetRestoresTheRegisterFiles)
{
    Start(USB_UHC | USB_EHC | USB_XHC);
    UhcWord(UHC_USBCMD) = UHC_CMD_RS;
    UhcWord(UHC_USBSTS) = 0;
    EhcWord(EHC_USBCMD) = EHC_CMD_RUN;
    EhcWord(EHC_PORTSC) = 0x1005;
    XhcWord(XHC_USBCMD) = XHC_CMD_RUN;
    Area().xhc_event = XHC_EV_RUN;
    UsbMachineReset();
    EXPECT_EQ(UhcWord(UHC_USBCMD), 0u);
    EXPECT_EQ(UhcWord(UHC_USBSTS), UHC_STS_HCH);
    // Not zero: the reset value holds an interrupt threshold of 8 micro-frames in bits 16-23.
    EXPECT_EQ(EhcWord(EHC_USBCMD), 0x00080000u);
    // From 0x1005, power and connect stay, enable goes and connect change comes on, giving 0x1003.
    EXPECT_EQ(EhcWord(EHC_PORTSC), 0x1003u) << "the device stays, seen anew";
    EXPECT_EQ(XhcWord(XHC_USBCMD), 0u);
    EXPECT_EQ(XhcWord(XHC_USBSTS), XHC_STS_HCH);
    EXPECT_EQ(Area().xhc_event, 0u);
}

} // namespace
