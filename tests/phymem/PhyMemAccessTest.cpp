// Guest-physical read, write, compare-exchange and fill: pieces cut at page
// ends, handlers that claim pieces, and pages without backing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/PhysMem/PhysicalMem.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

namespace {

constexpr u32 kDevice = 41 | PHY_HANDLER_MMIO;
constexpr u32 kTracker = IOMEM_TYPE_PAGINGELEM_LEVEL1;

// What a handler's callback was given.
struct Call {
    u32 page, offset, length, access;
    std::vector<u8> data;    // the bytes at data[0 .. length) (writes: at the offset in the page for trackers)
};
std::vector<Call> g_Calls;
u8 g_ReadFill = 0xAB;

u32 RecordCall(u32 page, u32 offset, void* data, u32 length, u32 access, void*)
{
    Call c{page, offset, length, access, {}};
    if (access == PHY_ACCESS_READ)
        std::memset(data, g_ReadFill, length);
    if (data && access == PHY_ACCESS_WRITE)
        c.data.assign(static_cast<u8*>(data), static_cast<u8*>(data) + length);
    g_Calls.push_back(c);
    return 0;
}

// A tracker sees the page mapping: record the bytes at the offset.
u32 RecordInPage(u32 page, u32 offset, void* data, u32 length, u32 access, void*)
{
    const u8* p = static_cast<const u8*>(data) + offset;
    g_Calls.push_back({page, offset, length, access, std::vector<u8>(p, p + length)});
    return 0;
}

class PhyMemAccessT : public PhyMemFixture {
protected:
    void SetUp() override
    {
        g_Calls.clear();
        Start({});
    }
    std::vector<u8> Bytes(u64 address, u32 length)
    {
        std::vector<u8> out(length);
        PhyMemRead(address, length, out.data());
        return out;
    }
};

TEST_F(PhyMemAccessT, PiecesAreCutAtPageEnds)
{
    const u8 data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(PhyMemWrite(0x10FFA, 10, data), 1u);
    EXPECT_EQ(Bytes(0x10FFA, 10), std::vector<u8>(data, data + 10));
    // Six bytes in one host page, four in the next: the host sees them there.
    ASSERT_NE(HostBytes(0x10), nullptr);
    ASSERT_NE(HostBytes(0x11), nullptr);
    EXPECT_EQ(std::memcmp(HostBytes(0x10) + 0xFFA, data, 6), 0);
    EXPECT_EQ(std::memcmp(HostBytes(0x11), data + 6, 4), 0);

    // A long span crosses several pages and is read back whole.
    std::vector<u8> big(3 * PAGE_SIZE + 100);
    for (size_t k = 0; k < big.size(); k++)
        big[k] = u8(k * 7 + 3);
    ASSERT_EQ(PhyMemWrite(0x20F00, u32(big.size()), big.data()), 1u);
    EXPECT_EQ(Bytes(0x20F00, u32(big.size())), big);
}

TEST_F(PhyMemAccessT, WithTheA20LineOffTheNextPageWrapsAtOneMegabyte)
{
    const u8 low[4] = {0x11, 0x22, 0x33, 0x44};
    PhyMemWrite(0, 4, low);
    MonState.System.uLineA20PhyPageIndexMask = 0xFFFFEFFFFFull >> 12;
    std::vector<u8> got = Bytes(0xFFFFA, 10);
    EXPECT_EQ(std::vector<u8>(got.begin() + 6, got.end()), std::vector<u8>(low, low + 4));
}

TEST_F(PhyMemAccessT, PagesWithoutBackingReadAsOnesAndRefuseWrites)
{
    LogCapture cap;
    // RAM ends at page 0x3FFF; the read runs on into a page without range.
    std::vector<u8> got = Bytes(0x3FFFFFE, 4);
    EXPECT_EQ(got[2], 0xFF);
    EXPECT_EQ(got[3], 0xFF);
    EXPECT_TRUE(cap.Contains("PANIC@41.20(0x4000,0x4000)\n"));

    const u8 data[4] = {9, 9, 9, 9};
    EXPECT_EQ(PhyMemWrite(0x3FFFFFE, 4, data), 0u);
    EXPECT_TRUE(cap.Contains("PANIC@41.21(0x4000,0x4000)\n"));
    EXPECT_EQ(Bytes(0x3FFFFFE, 2), (std::vector<u8>{9, 9})) << "the pieces before it are written";
    // Addresses beyond the page-number space name no page at all.
    EXPECT_EQ(Bytes(0x1000000000000ull, 2), (std::vector<u8>{0xFF, 0xFF}));
}

TEST_F(PhyMemAccessT, AnMmioHandlerTakesTheWritesInItsAreaAndTheyNeverReachMemory)
{
    const u32 page = 0x50;
    std::vector<u8> before(PAGE_SIZE, 0x5A);
    PhyMemWrite(u64(page) << 12, PAGE_SIZE, before.data());
    PhyMemRegisterPageHandler(page, kDevice, 0, PHY_PAGE_NO_ACCESS | PHY_PAGE_WRITE_PROTECT, RecordCall, 0,
                              PHY_HANDLER_ARMED, 0x100, 0x100);

    const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    PhyMemWrite((u64(page) << 12) + 0x1F8, 8, data);
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].offset, 0x1F8u);
    EXPECT_EQ(g_Calls[0].length, 8u);
    EXPECT_EQ(g_Calls[0].data, std::vector<u8>(data, data + 8)) << "the source bytes";
    EXPECT_TRUE(TestHost::FilledWith(HostBytes(page), 0x5A, PAGE_SIZE)) << "guest memory unchanged";

    // A write across the area's end: the device gets its part only.
    g_Calls.clear();
    PhyMemWrite((u64(page) << 12) + 0x1FC, 8, data);
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].offset, 0x1FCu);
    EXPECT_EQ(g_Calls[0].data, std::vector<u8>(data, data + 4));

    // A write that ends where the area starts does not reach the device.
    g_Calls.clear();
    PhyMemWrite((u64(page) << 12) + 0xF8, 8, data);
    EXPECT_TRUE(g_Calls.empty());
    EXPECT_EQ(std::memcmp(HostBytes(page) + 0xF8, data, 8), 0);
}

// Each read handler gets only the part of the read inside its area; the
// bytes no handler covers read as unbacked ones.
TEST_F(PhyMemAccessT, ReadHandlersGetTheirOverlapOnly)
{
    const u32 page = 0x60;
    PhyMemRegisterPageHandler(page, kDevice, 0, PHY_PAGE_NO_ACCESS | PHY_PAGE_WRITE_PROTECT, RecordCall, 0,
                              PHY_HANDLER_ARMED, 0x100, 0x100);
    PhyMemRegisterPageHandler(page, kDevice, 1, PHY_PAGE_NO_ACCESS, RecordCall, 0, PHY_HANDLER_ARMED, 0x300, 0x10);
    std::vector<u8> got = Bytes((u64(page) << 12) + 0x80, 0x200);
    ASSERT_EQ(g_Calls.size(), 1u) << "the second area is outside the read";
    EXPECT_EQ(g_Calls[0].access, PHY_ACCESS_READ);
    EXPECT_EQ(g_Calls[0].offset, 0x100u);
    EXPECT_EQ(g_Calls[0].length, 0x100u);
    EXPECT_TRUE(TestHost::FilledWith(got.data(), 0xFF, 0x80));
    EXPECT_TRUE(TestHost::FilledWith(got.data() + 0x80, 0xAB, 0x100));
    EXPECT_TRUE(TestHost::FilledWith(got.data() + 0x180, 0xFF, 0x80));
}

TEST_F(PhyMemAccessT, AWriteToATrackedPageIsInMemoryBeforeTheHandlerRuns)
{
    const u32 page = 0x70;
    PhyMemRegisterPageHandler(page, kTracker, 0, PHY_PAGE_WRITE_PROTECT, RecordInPage, 0, PHY_HANDLER_ARMED, 0x800,
                              0x800);
    const u8 data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
    PhyMemWrite((u64(page) << 12) + 0x7FC, 8, data);
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].offset, 0x800u);
    EXPECT_EQ(g_Calls[0].data, std::vector<u8>(data + 4, data + 8)) << "read from the page itself";
    EXPECT_EQ(std::memcmp(HostBytes(page) + 0x7FC, data, 8), 0);
}

TEST_F(PhyMemAccessT, CompareExchange)
{
    const u64 a = 0x80010;
    const u32 old = 0x11223344, fresh = 0x55667788, wrong = 1;
    PhyMemWrite(a, 4, &old);
    EXPECT_EQ(PhyMemCmpXchg(a, 4, &wrong, &fresh), 0u);
    EXPECT_EQ(PhyMemCmpXchg(a, 4, &old, &fresh), 1u);
    u32 now;
    PhyMemRead(a, 4, &now);
    EXPECT_EQ(now, fresh);

    // A device sees the new value and memory stays as it was.
    PhyMemRegisterPageHandler(0x80, kDevice, 0, PHY_PAGE_WRITE_PROTECT, RecordCall, 0, PHY_HANDLER_ARMED, 0x10, 4);
    EXPECT_EQ(PhyMemCmpXchg(a, 4, &fresh, &old), 1u);
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].data, std::vector<u8>((const u8*)&old, (const u8*)&old + 4));
    PhyMemRead(a, 4, &now);
    EXPECT_EQ(now, fresh);

    LogCapture cap;
    EXPECT_EQ(PhyMemCmpXchg(0x12345000, 4, &old, &fresh), 0u) << "no range: nothing was exchanged";
    EXPECT_EQ(cap.Text(), "PANIC@41.22(0x12345,0x4000)\n");
    EXPECT_EQ(TestHost::RunCatchingAbort([&] { PhyMemCmpXchg(0x90FFE, 4, &old, &fresh); }).message,
              "PANIC@41.2(ffe,4)");
}

TEST_F(PhyMemAccessT, FillWritesEveryChunkAndSkipsOnlyFailedPieces)
{
    PhyMemFill(0x30F80, 0xC3, 0x100);
    EXPECT_TRUE(TestHost::FilledWith(Bytes(0x30F80, 0x100).data(), 0xC3, 0x100));
    EXPECT_EQ(Bytes(0x30F7F, 1)[0], 0);
    EXPECT_EQ(Bytes(0x31080, 1)[0], 0);
    // A chunk that runs into unbacked pages is written up to them.
    PhyMemFill(0x3FFFFE0, 0x77, 0x40);
    EXPECT_TRUE(TestHost::FilledWith(HostBytes(0x3FFF) + 0xFE0, 0x77, 0x20));
}

} // namespace
