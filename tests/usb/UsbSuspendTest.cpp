// The USB controllers' state tables: what comes back from an image, and the
// resume hooks that report the ports disconnected and place the xHCI
// window again.
#include <gtest/gtest.h>

#include <vector>

#include "Emulation/Usb/UsbRow.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "usb/UsbMachine.h"

using namespace Mon;
using namespace SareTest;

namespace {

constexpr uint32_t kImageBytes = 0x10000;

class UsbSuspend : public UsbMachine {
protected:
    void SetUp() override
    {
        UsbMachine::SetUp();
        Start(USB_UHC | USB_EHC | USB_XHC, "devices.usb.ehc_emulate_read=1\n", 0x700);
        root_ = tables_.Root(tables_.Make({Tables::Sub("uhc", g_Emulate_Usb), Tables::Sub("ehc", g_Emulate_UsbEhc),
                                           Tables::Sub("xhc", g_Emulate_UsbXhc)}));
    }
    bool Save(std::vector<uint8_t>& image) { return Suspend(root_, image, kImageBytes); }
    // The qualification is needed: a plain Resume would find this member, not the fixture's
    // function.
    bool Resume(const std::vector<uint8_t>& image) { return SareTest::Resume(root_, image); }

    Tables tables_;
    const SareItem* root_ = nullptr;
    LogCapture log_;
};

TEST_F(UsbSuspend, ControllersComeBackWithTheirPortsDisconnected)
{
    g_Uhc.uTime64 = 1234;
    EhcWord(EHC_PORTSC) = 0x1005;
    XhcWord(XHC_USBCMD) = XHC_CMD_INTE;
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    // Zeroed after the save, so 1234 can only come back from the image.
    g_Uhc.uTime64 = 0;
    ASSERT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(g_Uhc.BasePort, uint32_t(kUhc));
    EXPECT_EQ(g_Uhc.uTime64, 1234u);
    EXPECT_EQ(g_Ehc.IoRegsBaseAddress, kEhc);
    // 0x1005 has connect (bit 0) and enable (bit 2) set; the resume clears both and sets their
    // change bits 1 and 3, which makes 0x100A. Bit 12 is kept.
    EXPECT_EQ(EhcWord(EHC_PORTSC), 0x100Au) << "connect and enable gone, their changes set";
    EXPECT_EQ(g_Xhc.mmio_base, kXhc);
    // This read goes through guest-physical memory, unlike XhcWord, so it depends on the window
    // being mapped again at kXhc.
    EXPECT_EQ(Xhc(XHC_USBCMD), uint32_t(XHC_CMD_INTE)) << "the window is placed again";
    SetXhc(XHC_DOORBELL, 0);
    EXPECT_EQ(Xhc(XHC_DOORBELL), 0u);
}

TEST_F(UsbSuspend, AnImageOfAnotherInterrupterCountIsRefused)
{
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    // The image was saved with 8 interrupters. Changing only the live count makes the two differ,
    // and the resume has to fail rather than take the image's count.
    g_Xhc.num_ints = 1;
    EXPECT_FALSE(Resume(image));
    EXPECT_TRUE(log_.Contains("MonState.Emulate.UsbXhc.num_ints is 8, this machine's 1"));
}

} // namespace
