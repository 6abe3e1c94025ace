// The per-VCPU page cache: hits, the LRU order, the hash buckets, pages
// whose range refuses them, the dirty harvest on eviction, ranges removed
// under cached pages, and flushes of other VCPUs' caches.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/MonLinSpace.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "PhysMem.h"
#include "phymem/PhyMemFixture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

constexpr u32 kDevFirst = 0x400000;
constexpr u32 kDevPages = 0x1000;

// A device range whose pages are memory-file pages of the test's own; the
// mapping callback counts its calls (the cache's misses).
struct Device {
    std::vector<u64> pages = std::vector<u64>(kDevPages, 0);
    u32 calls = 0;
    u32 refused = PHY_NO_PAGE;
};
Device* g_Device;

u64 DeviceMap(PhyMemRange*, u32 offset, u64, u32)
{
    g_Device->calls++;
    if (offset == g_Device->refused)
        return PHY_NO_HOST_PAGE;
    u64& p = g_Device->pages[offset];
    if (!p)
        p = Plat::PhysMemAllocPage();
    return p;
}

class PhyPageCacheT : public PhyMemFixture {
protected:
    void StartWith(u32 vcpus)
    {
        Start({.vcpus = vcpus});
        g_Device = &device_;
        infos_.resize(kDevPages);
        PhyMemCreateGuestPhyPagesRangeEx(kDevFirst, kDevPages, 40, PHY_NO_SWAP, infos_.data(), DeviceMap, nullptr, 0);
    }
    void TearDown() override
    {
        PhyMemFixture::TearDown();
        for (u64 p : device_.pages)
            if (p)
                Plat::PhysMemFreePage(p);
    }
    // Maps a device page and returns whether it was a miss.
    bool Miss(u32 offset)
    {
        u32 before = device_.calls;
        EXPECT_NE(PhyPageCacheMapPage(kDevFirst + offset, 0), nullptr);
        return device_.calls != before;
    }
    Device device_;
    std::vector<PhyPageInfo> infos_;
};

TEST_F(PhyPageCacheT, TheLeastRecentlyUsedSlotGoesFirst)
{
    StartWith(1);
    for (u32 k = 0; k < 256; k++)
        ASSERT_TRUE(Miss(k));
    EXPECT_FALSE(Miss(0)) << "256 slots hold 256 pages";
    EXPECT_TRUE(Miss(256)) << "evicts page 1, the least recently used";
    EXPECT_FALSE(Miss(0));
    EXPECT_TRUE(Miss(1));
    EXPECT_FALSE(Miss(256));

    // The slot maps the page's own host page.
    auto* p = static_cast<u8*>(PhyPageCacheMapPage(kDevFirst + 256, 0));
    std::memcpy(p + 8, "slot", 4);
    EXPECT_EQ(std::memcmp(static_cast<u8*>(Plat::PhysMemPtr(device_.pages[256])) + 8, "slot", 4), 0);
}

TEST_F(PhyPageCacheT, PagesOfOneBucketAndRefusedPages)
{
    StartWith(1);
    ASSERT_TRUE(Miss(5));
    ASSERT_TRUE(Miss(5 + PHY_CACHE_BUCKETS));
    EXPECT_FALSE(Miss(5));
    EXPECT_FALSE(Miss(5 + PHY_CACHE_BUCKETS));

    device_.refused = 7;
    EXPECT_EQ(PhyPageCacheMapPage(kDevFirst + 7, 0), nullptr);
    EXPECT_FALSE(Miss(5)) << "a refused page changes nothing";
    EXPECT_FALSE(Miss(5 + PHY_CACHE_BUCKETS));
}

TEST_F(PhyPageCacheT, EachVcpuOwnsItsShareOfTheWindow)
{
    StartWith(1);
    struct Case {
        u32 vcpus, share;
    } cases[] = {{1, 256}, {2, 256}, {3, 341}, {4, 256}, {32, 32}};
    u32 base = 0;   // pages no earlier round cached
    for (const Case& c : cases) {
        MonState.SmpData.uVcpuCount = c.vcpus;
        PhyPageCacheInit();
        base += 350;
        for (u32 k = 0; k < c.share; k++) {
            auto* p = static_cast<u8*>(PhyPageCacheMapPage(kDevFirst + base + k, 0));
            ASSERT_GE(p, Window()) << c.vcpus;
            ASSERT_LT(p, Window() + c.share * PAGE_SIZE) << c.vcpus;
        }
        EXPECT_FALSE(Miss(base)) << c.vcpus;
        EXPECT_TRUE(Miss(base + c.share)) << c.vcpus;
        EXPECT_TRUE(Miss(base + 1)) << c.vcpus << ": evicted";
    }
    MonState.SmpData.uVcpuCount = 1;
}

TEST_F(PhyPageCacheT, EvictionDropsTheSwapLockAndHarvestsTheDirtyBit)
{
    StartWith(1);
    const u32 first = 0x1000;
    auto* p = static_cast<u8*>(PhyPageCacheMapPage(first, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Record(first).uLockCount, 1u);
    // The processor marks the slot's entry dirty on a write through it.
    *MadGetPte(MonLayout.pMonitorMad, (u64)(uptr)p - MonBase()) |= 0x40;
    for (u32 k = 1; k <= 256; k++)
        ASSERT_NE(PhyPageCacheMapPage(first + k, 0), nullptr);
    EXPECT_EQ(Record(first).uLockCount, 0u);
    EXPECT_EQ(Record(first + 1).uLockCount, 1u);
    EXPECT_TRUE(PageInfo(first).uFlags & PHY_PAGE_DIRTY);
    EXPECT_TRUE(Record(first).uFlags & SWAP_PAGE_DIRTY);
    EXPECT_FALSE(PageInfo(first + 1).uFlags & PHY_PAGE_DIRTY);

    // A range that drops its cached pages drops their swap locks too, and
    // the next lookup is a miss through the range.
    PhyMemRangeFlushCache(PhyMemFindRange(first + 1));
    EXPECT_EQ(Record(first + 1).uLockCount, 0u);
    ASSERT_NE(PhyPageCacheMapPage(first + 1, 0), nullptr);
    EXPECT_EQ(Record(first + 1).uLockCount, 1u);
}

u64 g_OtherPage;
u64 OtherMap(PhyMemRange*, u32, u64, u32) { return g_OtherPage; }

TEST_F(PhyPageCacheT, ARangeRemovedUnderACachedPage)
{
    StartWith(1);
    void* slot = PhyPageCacheMapPage(kDevFirst + 3, 0);
    PhyMemRemoveGuestPhyPagesRange(kDevFirst);
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PhyPageCacheMapPage(kDevFirst + 3, 0); }).message,
              "PANIC@38.112(400003)");

    // A new range over the same pages: the old element is reused, the page
    // comes from the new range.
    g_OtherPage = Plat::PhysMemAllocPage();
    std::memcpy(Plat::PhysMemPtr(g_OtherPage), "new", 4);
    PhyMemCreateGuestPhyPagesRangeEx(kDevFirst, 16, 42, PHY_NO_SWAP, infos_.data(), OtherMap, nullptr, 0);
    void* again = PhyPageCacheMapPage(kDevFirst + 3, 0);
    EXPECT_EQ(again, slot);
    EXPECT_STREQ(static_cast<char*>(again), "new");
    Plat::PhysMemFreePage(g_OtherPage);
}

// Each VCPU empties its own cache: another VCPU's flush only asks it to.
TEST_F(PhyPageCacheT, FlushAllLeavesOtherCachesToTheirOwners)
{
    StartWith(2);
    // A VCPU that is not running here is at the host, where flushes need not wait for it.
    SpawnVcpu(1, [this] {
        EXPECT_NE(PhyPageCacheMapPage(0x2000, 0), nullptr);
        AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
    });
    JoinVcpus();
    ASSERT_NE(PhyPageCacheMapPage(0x2001, 0), nullptr);
    PhyPageCacheFlushAll();
    EXPECT_EQ(Record(0x2001).uLockCount, 0u);
    EXPECT_EQ(Record(0x2000).uLockCount, 1u) << "VCPU 1's list is VCPU 1's";
    PhyPageCacheCheckFlushRequest();
    EXPECT_EQ(Record(0x2000).uLockCount, 1u);

    AtomicWrite32(&hyp.Vcpu[0].uRunState, VCPU_RUN_AT_HOST);
    AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_IN_MONITOR);
    SpawnVcpu(1, [this] {
        PhyPageCacheCheckFlushRequest();
        AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
    });
    JoinVcpus();
    EXPECT_EQ(Record(0x2000).uLockCount, 0u);
}

} // namespace
