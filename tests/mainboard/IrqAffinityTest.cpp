// The host-shared IRQ affinity table: entries of a device's vectors follow
// the guest's routing of its IOAPIC pin or its MSI message; indices the
// table does not hold change nothing.
#include <gtest/gtest.h>

#include <vector>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "mainboard/FabricFixture.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

constexpr uint32_t kBufferBytes = 4 + 16 * 8;

class IrqAffinity : public FabricFixture {
protected:
    void SetUp() override
    {
        StartFabric(2);
        buffer_.assign(kBufferBytes / 4, 0);
        g_MonBufPtrs.pIrqAffinity = buffer_.data();
        TestHost::ProvideBuffer(IRQ_AFFINITY_TABLE_MEMORY, 0, buffer_.data(), kBufferBytes);
        // The host's entries: (type, instance, vector index).
        Table()->uCount = 5;
        SetKeys(1, 3, 0, 0);    // a device's line interrupt
        SetKeys(2, 3, 0, 1);    // its MSI-X vector 1
        SetKeys(3, 5, 1, 0);
        SetKeys(4, 5, 2, 0);
    }

    void TearDown() override
    {
        g_MonBufPtrs.pIrqAffinity = nullptr;
        TestHost::ProvideBuffer(IRQ_AFFINITY_TABLE_MEMORY, 0, nullptr, 0);
        FabricFixture::TearDown();
    }

    static IrqAffinityTable* Table() { return IOAPICGetIrqAffinityTable(); }
    static IrqAffinityEntry& At(uint32_t i) { return Table()->Entries[i]; }
    static void SetKeys(uint32_t i, uint16_t type, uint16_t instance, uint16_t vector)
    {
        At(i) = {.uDevType = type, .uDevInstance = instance, .uVcpuMask = 0, .uIrq = 0, .uVectorIndex = vector,
                 .uIsMsi = 0};
    }

    std::vector<uint32_t> buffer_;
};

TEST_F(IrqAffinity, AVectorsEntryFollowsItsPinUntilAnMsiRoutesIt)
{
    TestSource line(16, "net", DEVIRQ_LEVEL);
    SetRedirection(16, 0x40 | IOAPIC_RTE_MASKED | (1ull << IOAPIC_RTE_DEST_SHIFT));
    EXPECT_EQ(IOAPICSetVectorAffinity(&line.info, 3, 0, 0), 1u);
    EXPECT_EQ(IOAPICSetVectorAffinity(&line.info, 3, 0, 1), 2u);
    EXPECT_EQ(At(1).uIrq, 16u);
    EXPECT_EQ(At(1).uVcpuMask, 0x2u);
    EXPECT_EQ(At(1).uIsMsi, 0u);

    // The MSI-X vector routed to every VCPU; the unmasking of the pin then
    // leaves it alone and moves the line's entry.
    IOAPICUpdateMsiRoute(0xFEEFF000, 0x41, 2, 1);
    EXPECT_EQ(At(2).uVcpuMask, 0x3u);
    EXPECT_EQ(At(2).uIsMsi, 1u);
    SetRedirection(16, 0x40 | (0ull << IOAPIC_RTE_DEST_SHIFT));
    EXPECT_EQ(At(1).uVcpuMask, 0x1u);
    EXPECT_EQ(At(2).uVcpuMask, 0x3u);
    // MSI-X off: the entry follows the pin again.
    IOAPICUpdateMsiRoute(0, 0, 2, 0);
    EXPECT_EQ(At(2).uVcpuMask, 0x1u);
    EXPECT_EQ(At(2).uIsMsi, 0u);
}

// No host entry gives index 0, and updates of index 0, or of an index the
// table (its count or the host's buffer) does not hold, change nothing.
TEST_F(IrqAffinity, IndicesTheTableDoesNotHoldChangeNothing)
{
    TestSource line(17, "snd");
    EXPECT_EQ(IOAPICSetVectorAffinity(&line.info, 9, 9, 0), 0u);
    const std::vector<uint32_t> before = buffer_;
    for (uint32_t index : {0u, 5u, 8u, 9u, 1000u, 0xFFFFFFFFu})
        IOAPICUpdateMsiRoute(0xFEEFF000, 0x41, index, 1);
    EXPECT_EQ(buffer_, before);

    // A count larger than the buffer is bounded by the buffer.
    Table()->uCount = 1000;
    EXPECT_EQ(IOAPICIrqAffinityEntries(), (kBufferBytes - 4) / 16);
    IOAPICUpdateMsiRoute(0xFEEFF000, 0x41, 8, 1);
    SetRedirection(17, 0x40);
    Table()->uCount = 5;
    EXPECT_EQ(std::vector<uint32_t>(buffer_.begin(), buffer_.end()), before);
}

TEST_F(IrqAffinity, OneVcpuLeavesTheTableToTheSetUp)
{
    MonState.SmpData.uVcpuCount = 1;
    At(3).uIrq = 18;
    const std::vector<uint32_t> before = buffer_;
    SetRedirection(18, 0x40 | IOAPIC_RTE_MASKED);
    SetRedirection(18, 0x40);
    EXPECT_EQ(buffer_, before);
}

TEST_F(IrqAffinity, AnEntryWithoutAPinStopsTheMonitorWhenItLeavesMsi)
{
    At(4).uIrq = 0xFFFFFFFF;
    IOAPICUpdateMsiRoute(0xFEE00000, 0x41, 4, 1);
    EXPECT_EQ(At(4).uVcpuMask, 0x1u);
    auto r = TestHost::RunCatchingAbort([&] { IOAPICUpdateMsiRoute(0, 0, 4, 0); });
    EXPECT_EQ(r.message, "PANIC@91.8(5, 2)");
}

TEST_F(IrqAffinity, ARouteToNoVcpuIsLogged)
{
    At(3).uIrq = 19;
    LogCapture log;
    IOAPICUpdateMsiRoute(0xFEE40000, 0x41, 3, 1);
    EXPECT_EQ(At(3).uVcpuMask, 0u);
    EXPECT_TRUE(log.Contains("bad IRQ affinity: update table MSI dev=(5:1) IRQ=19:1 (0:3)")) << log.Text();
}

} // namespace
