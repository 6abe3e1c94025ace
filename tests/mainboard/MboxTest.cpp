// The firmware mailbox in guest memory at 0xF0000: cleared and stamped
// with the version and the platform flags at start-up, each value written
// through as it is set, and the end marker never set.
#include <cstring>
#include <vector>

#include "Core/MonitorOpen.h"
#include "Emulation/Mbox.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "Emulation/MboxState.h"

using namespace Mon;

namespace {

class Mbox : public PhyMemFixture {
protected:
    void TearDown() override
    {
        g_MboxState = {};
        PhyMemFixture::TearDown();
    }
    static uint32_t InGuest(uint32_t id)
    {
        uint32_t v = 0;
        PhyMemRead(MBOX_ADDRESS + 4 * id, sizeof v, &v);
        return v;
    }
};

// Start-up clears what the guest memory held there; serial ports 1 and 2
// alone show as 1 in their values, ports 3 and 4 as 0.
TEST_F(Mbox, StartUpClearsTheBlockAndTheValuesFollowTheirSetting)
{
    Guest g;
    g.platformFlags = PLATFORM_FLAG_HPET | PLATFORM_FLAG_X2APIC;
    Start(g);
    std::vector<uint8_t> junk(MBOX_VALUES * 4 + 4, 0xA5);
    PhyMemWrite(MBOX_ADDRESS, (uint32_t)junk.size(), junk.data());
    MboxInit();
    EXPECT_EQ(InGuest(MBOX_VERSION), 0x10000u);
    EXPECT_EQ(InGuest(MBOX_PLATFORM_FLAGS), PLATFORM_FLAG_HPET | PLATFORM_FLAG_X2APIC);
    for (uint32_t id = 2; id < MBOX_VALUES; id++)
        EXPECT_EQ(InGuest(id), 0u) << id;
    EXPECT_EQ(InGuest(MBOX_VALUES), 0xA5A5A5A5u) << "the block is 84 bytes";

    MboxSetValue(MBOX_SERIAL1, 1);
    MboxSetValue(MBOX_SERIAL1 + 1, 1);
    MboxSetValue(MBOX_GENERATION_ID0 + 3, 0xCAFE);
    const uint32_t expected[] = {1, 1, 0, 0};
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(InGuest(MBOX_SERIAL1 + i), expected[i]) << i;
    EXPECT_EQ(InGuest(19), 0xCAFEu);
    EXPECT_EQ(g_MboxState.auValues[19], 0xCAFEu);

    LogCapture log;
    for (uint32_t id : {20u, 21u, 0xFFFFFFFFu})
        MboxSetValue(id, 0x77);
    EXPECT_TRUE(log.Contains("Trying to set unrecognized value 20 [data 0x77]"));
    EXPECT_TRUE(log.Contains("Trying to set unrecognized value 4294967295 [data 0x77]"));
    EXPECT_EQ(InGuest(MBOX_END), 0u);
    EXPECT_EQ(InGuest(MBOX_VALUES), 0xA5A5A5A5u);
}

// An outside firmware's writable BIOS area keeps its bytes; the monitor's
// copy still follows the values.
TEST_F(Mbox, AWritableFirmwareAreaIsLeftToTheFirmware)
{
    Guest g;
    g.platformFlags = PLATFORM_FLAG_X2APIC | PLATFORM_FLAG_WRITABLE_SHADOW;
    Start(g);
    std::vector<uint8_t> code(MBOX_VALUES * 4, 0xE8);
    PhyMemWrite(MBOX_ADDRESS, (uint32_t)code.size(), code.data());
    MboxInit();
    MboxSetValue(MBOX_SERIAL1, 1);
    std::vector<uint8_t> now(code.size());
    PhyMemRead(MBOX_ADDRESS, (uint32_t)now.size(), now.data());
    EXPECT_EQ(now, code);
    EXPECT_EQ(g_MboxState.auValues[MBOX_VERSION], 0x10000u);
    EXPECT_EQ(g_MboxState.auValues[MBOX_SERIAL1], 1u);
}

} // namespace
