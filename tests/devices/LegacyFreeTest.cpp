// The switch-off of the legacy devices on a legacy-free platform: the
// parallel ports, the serial ports but COM1, the PIT and the PIC go, once
// and for good, and the firmware's mailbox says so; a platform that is not
// legacy-free keeps them.
#include <gtest/gtest.h>

#include "Emulation/Mainboard/PitRow.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/Pit.h"
#include "Emulation/Mbox.h"
#include "devices/LegacyPortsFixture.h"
#include "Emulation/MboxState.h"

using namespace Mon;

namespace {

class LegacyFree : public LegacyPortsFixture {
protected:
    void SetUp() override
    {
        LegacyPortsFixture::SetUp();
        DeviceStart(PIT_ROW);
    }
    void TearDown() override
    {
        PitDisable();
        g_PitState = {};
        LegacyPortsFixture::TearDown();
    }
    Saved<u32> flags_{MonState.Param.uPlatformFlags};
    Saved<u32> legacyFree_{g_DevicesLegacyFree};
    Saved<MboxState> mbox_{g_MboxState};
};

TEST_F(LegacyFree, OnlyALegacyFreePlatformSwitchesTheLegacyDevicesOff)
{
    struct Case {
        uint32_t platformFlags;
        bool off;
    };
    const uint16_t gone[] = {0x20, 0xA1, 0x4D0, 0x40, 0x43, 0x61, 0x2F8, 0x378};
    for (const Case c : {Case{PLATFORM_FLAG_X2APIC, false}, Case{PLATFORM_FLAG_HPET | PLATFORM_FLAG_X2APIC, true}}) {
        MonState.Param.uPlatformFlags = c.platformFlags;
        AllDevicesDisableLegacy();
        for (uint16_t port : gone)
            EXPECT_EQ(IoPortGetWriteHandler(port) == NULL_WRITE_HANDLER, c.off) << std::hex << port;
        EXPECT_NE(IoPortGetWriteHandler(0x3F8), NULL_WRITE_HANDLER) << "COM1 stays";
        EXPECT_EQ(g_DevicesLegacyFree, c.off ? 1u : 0u);
        EXPECT_EQ(g_MboxState.auValues[MBOX_LEGACY_FREE], c.off ? 1u : 0u);
    }
    EXPECT_EQ(g_PicState.PicMaster.cRegIMR, 0xFF) << "the PIC masks everything";
}

} // namespace
