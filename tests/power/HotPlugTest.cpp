// The host's changes of a running machine through the power block: CPU
// count changes with their GPE and the ports the guest reads and
// acknowledges them through, the memory-device table and its ports, memory
// hot-add, and the generation identifier.
#include <gtest/gtest.h>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mbox.h"
#include "power/PowerFixture.h"
#include "support/LogCapture.h"
#include "Emulation/MboxState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

// Plays the host's side of a hot-plug change: a test fills in the request block, posts the
// matching event bit and checks what the guest then sees. Start must come first, as it sets up the
// block and the ports, and the SCI checks also need the 0xF1 command that turns ACPI mode on. The
// memory tests watch two tables in g_HotPlugState: Guest, which the ports read and write, and
// Added, by which the monitor finds free records.
class HotPlug : public PowerFixture {
protected:
    static MEM_DEV_CONF& Record(uint32_t i) { return g_HotPlugState.Guest[i]; }
    // ramMb becomes the current size in 4 KB pages, 256 to the megabyte, so 2048 gives 524288.
    // Both sizes must be set before the post, because the handler runs inside PostPowerEvents.
    void AddMemory(uint32_t ramMb, uint32_t newMb)
    {
        MonState.Param.uGuestMemPages = ramMb * 256;
        Req()->uMemorySizeMb = newMb;
        PostPowerEvents(POWER_REQ_MEMORY_SIZE);
    }
};

TEST_F(HotPlug, ACpuCountChangeRaisesItsGpeAndTheGuestAcknowledgesIt)
{
    Start();
    Out(APM_CNT_PORT, 0xF1);
    EXPECT_EQ(In(CPU_HOTPLUG_COUNT_PORT, 2), 1u);
    EXPECT_EQ(In(CPU_HOTPLUG_ACK_PORT, 4), 1u);
    Req()->uOnlineCpus = 3;
    PostPowerEvents(POWER_REQ_CPU_COUNT);
    EXPECT_EQ(Acpi().GPE0_STS & GPE0_CPU_COUNT, GPE0_CPU_COUNT);
    EXPECT_EQ(Acpi().GPE0_EN & GPE0_CPU_COUNT, GPE0_CPU_COUNT) << "set by the monitor itself";
    EXPECT_TRUE(SciAsserted());
    EXPECT_EQ(Req()->uPowerEvents, 0u) << "the events are taken";
    for (uint16_t port : {CPU_HOTPLUG_COUNT_PORT, CPU_HOTPLUG_COUNT_PORT_2})
        EXPECT_EQ(In(port, 2), 3u) << port;
    Out(CPU_HOTPLUG_COUNT_PORT, 7, 1);
    EXPECT_EQ(In(CPU_HOTPLUG_COUNT_PORT, 4), 3u) << "no write handler there";
    // A two-byte write is taken, and the host receives the count widened to four little-endian
    // bytes.
    Out(CPU_HOTPLUG_ACK_PORT, 3, 2);
    ASSERT_EQ(CallsOf(API_HOT_PLUG_CPU), 1u);
    EXPECT_EQ(apiCalls.back().payload, (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(In(CPU_HOTPLUG_ACK_PORT_2, 4), 3u);
    Out(CPU_HOTPLUG_ACK_PORT, 9, 1);
    EXPECT_EQ(In(CPU_HOTPLUG_ACK_PORT, 4), 3u) << "byte writes are not taken";
    EXPECT_EQ(CallsOf(API_HOT_PLUG_CPU), 1u);
    Out(kAcpi + 0x28, GPE0_CPU_COUNT, 2);
    EXPECT_FALSE(SciAsserted());
}

TEST_F(HotPlug, TheSleepButtonAndTheGenerationIdentifier)
{
    Start();
    Out(APM_CNT_PORT, 0xF1);
    Out(kAcpi + 2, PM1_EN_SLPBTN, 2);
    PostPowerEvents(POWER_REQ_SLEEP_BUTTON);
    EXPECT_EQ(Acpi().PM1_STS & PM1_STS_SLPBTN, PM1_STS_SLPBTN);
    EXPECT_TRUE(SciAsserted());
    // Clearing the button's status keeps it from being the source of the SCI checked after the
    // identifier event.
    Out(kAcpi, PM1_STS_SLPBTN, 2);

    const uint32_t id[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    std::memcpy(Req()->auGenerationId, id, sizeof id);
    PostPowerEvents(POWER_REQ_GENERATION_ID);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(g_MboxState.auValues[MBOX_GENERATION_ID0 + i], id[i]);
    EXPECT_EQ(Acpi().GPE0_STS & GPE0_GENERATION_ID, GPE0_GENERATION_ID);
    EXPECT_TRUE(SciAsserted());
}

TEST_F(HotPlug, MemoryHotAddFillsTheDeviceRecords)
{
    struct Case {
        uint32_t ramMb, newMb;
        std::vector<MEM_DEV_CONF> added;     // from record 2
    };
    // Start and end count 64 KB units, so 0x8000 is 2048 MB. Growing from 2048 to 4096 MB fills
    // 768 MB up to 0xB000 (2816 MB) and puts the other 1280 MB at 4 GB, 0x10000 to 0x15000. From
    // 3072 MB, 256 MB already lie above 4 GB, so the new range starts at 0x11000.
    const Case cases[] = {
        {2048, 4096, {{0x1F, 0x8000, 0xB000}, {0x1F, 0x10000, 0x15000}}},
        {2048, 2560, {{0x1F, 0x8000, 0xA000}}},
        {3072, 4096, {{0x1F, 0x11000, 0x15000}}},
        {2048, 1024, {}},
    };
    Start();
    for (const Case& c : cases) {
        // Both tables are emptied, or the records of the previous case would still count as taken.
        g_HotPlugState.Guest[2] = g_HotPlugState.Added[2] = {};
        g_HotPlugState.Guest[3] = g_HotPlugState.Added[3] = {};
        LogCapture log;
        AddMemory(c.ramMb, c.newMb);
        for (uint32_t i = 0; i < c.added.size(); i++) {
            EXPECT_EQ(Record(2 + i).state, c.added[i].state) << c.newMb;
            EXPECT_EQ(Record(2 + i).start, c.added[i].start) << c.newMb;
            EXPECT_EQ(Record(2 + i).end, c.added[i].end) << c.newMb;
        }
        EXPECT_EQ(Record(2 + c.added.size()).state, 0u);
        EXPECT_TRUE(log.Contains("MemHotPlug: Memory size is changed on"));
    }
}

// The walk over the added devices trusts the monitor's own copy: what the
// guest writes into the table through the ports stops nothing.
TEST_F(HotPlug, TheGuestsTableWritesNeitherStopTheMonitorNorReachPastTheTable)
{
    Start();
    for (uint16_t port = MEM_HOTPLUG_PORT + 24; port < MEM_HOTPLUG_PORT + MEM_HOTPLUG_BYTES; port++)
        Out(port, 0xFF);
    EXPECT_EQ(In(MEM_HOTPLUG_PORT + 24 + 4, 4), 0xFFFFFFFFu);
    const HotPlugState before = g_HotPlugState;
    const uint16_t last = MEM_HOTPLUG_PORT + MEM_HOTPLUG_BYTES - 1;
    // Only the lowest byte, 0x78, falls inside the table; the other three must be dropped.
    Out(last, 0x12345678, 4);
    EXPECT_EQ(In(last, 4), 0xFFFFFF78u) << "past the table: ones";
    EXPECT_EQ(std::memcmp(g_HotPlugState.Added, before.Added, sizeof before.Added), 0);
    EXPECT_EQ(g_HotPlugState.uOnlineCpuCount, before.uOnlineCpuCount);

    AddMemory(2048, 2560);
    EXPECT_EQ(Record(2).start, 0x8000u) << "the guest's garbage does not count as devices";
}

TEST_F(HotPlug, AHotAddThatNeedsTwoRecordsWhenOnlyTheLastIsFreeAddsNothing)
{
    Start();
    // Marking Added alone is enough to make these records taken, which leaves just the last one
    // free.
    for (uint32_t i = 2; i < MEM_DEV_RECORDS - 1; i++)
        g_HotPlugState.Added[i] = {0x1F, 0, 0};
    LogCapture log;
    AddMemory(2048, 4096);
    EXPECT_TRUE(log.Contains("Not found free memory devices"));
    EXPECT_EQ(Record(MEM_DEV_RECORDS - 1).state, 0u);
    AddMemory(2048, 2560);
    EXPECT_EQ(Record(MEM_DEV_RECORDS - 1).end, 0xA000u) << "one record fits";
}

} // namespace
