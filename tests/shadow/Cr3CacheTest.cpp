// The CR3 cache: availability, the order in which entries are filled and
// replaced, the copy the guest's driver reads (and may scribble on without
// effect), the mapping of a shadow CR3 back to its guest CR3, and the
// roots it keeps from being freed.
#include <gtest/gtest.h>

#include <vector>

#include "Core/Paging/Cr3Cache.h"
#include "Core/Hvt/Hvt.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Paging/SystemFlags.h"
#include "shadow/ShadowFixture.h"
#include "support/BufferHost.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

constexpr u64 P = 1, RW = 2, US = 4, A = 0x20, D = 0x40;

class Cr3CacheT : public ShadowFixture {
protected:
    void Start(u32 targets = 4)
    {
        StartShadow();
        share_.assign(PAGE_SIZE / 8, 0);
        TestHost::ProvideBuffer(PV_SHARE_MEMORY, 0, share_.data(), PAGE_SIZE);
        ASSERT_EQ(Cr3CacheInit(targets), 1u);
        Cr3CacheEnable();
        for (int i = 0; i < 10; i++) {
            u64 pml4 = NewGuestPage();
            MapLong(pml4, 0x400000, NewGuestPage() | P | RW | US | A | D);
            spaces_.push_back(pml4);
        }
        EnterLongMode(spaces_[0]);
    }
    void TearDown() override
    {
        TestHost::ProvideBuffer(PV_SHARE_MEMORY, 0, nullptr, 0);
        ShadowFixture::TearDown();
    }
    Cr3CacheRecord& Mine() { return *Cr3CacheRecordOf(0); }
    Cr3CacheRecord& Copy() { return *reinterpret_cast<Cr3CacheRecord*>(reinterpret_cast<u8*>(share_.data()) + 0x90); }
    std::vector<u64> Keys()
    {
        std::vector<u64> k;
        for (const Cr3CacheEntry& e : Mine().aEntries)
            k.push_back(e.uGuestCr3);
        return k;
    }
    u64 ShadowCr3() { return MonitorContextGetCr3(Context(), 0); }

    Saved<const NESTED_PAGING_HOOKS*> hooks_{NestedPagingHooks};
    std::vector<u64> share_;
    std::vector<u64> spaces_;
};

TEST_F(Cr3CacheT, IsUnavailableUnderNestedPagingOrWhenTurnedOff)
{
    StartShadow();
    static const NESTED_PAGING_HOOKS hooks = {};
    NestedPagingHooks = &hooks;
    EXPECT_EQ(Cr3CacheInit(4), 0u);
    Cr3CacheEnable();
    EXPECT_EQ(Cr3CacheRecordOf(0), nullptr);
    NestedPagingHooks = nullptr;
    SystemFlagsSet("kernel.cr3cache.enable=0", 24);
    EXPECT_EQ(Cr3CacheInit(4), 0u);
    Cr3CacheEnable();
    EXPECT_EQ(Cr3CacheRecordOf(0), nullptr);
    EXPECT_EQ(Cr3CacheEntries(), 0u);
}

// Empty entries fill from the highest; then the victim index moves on
// before each replacement: 1, 2, 3, 0, 1.
TEST_F(Cr3CacheT, EntriesFillFromTheTopAndAreReplacedRoundRobin)
{
    Start();
    const u64 E = CR3_CACHE_ENTRY_EMPTY;
    EXPECT_EQ(Keys(), (std::vector<u64>{E, E, E, E}));
    std::vector<u64> shadows;
    for (int i = 1; i <= 4; i++) {
        LoadCr3(spaces_[i]);
        shadows.push_back(ShadowCr3());
    }
    EXPECT_EQ(Keys(), (std::vector<u64>{spaces_[4], spaces_[3], spaces_[2], spaces_[1]}));
    EXPECT_EQ(Mine().aEntries[0].uShadowCr3, shadows[3]);
    EXPECT_EQ(Mine().aEntries[3].uShadowCr3, shadows[0]);

    Mine().uChanged = 0;
    LoadCr3(spaces_[2]);
    EXPECT_EQ(Mine().uChanged, 0u) << "an address space already cached changes nothing";

    const u64 expect[][4] = {
        {spaces_[4], spaces_[5], spaces_[2], spaces_[1]},
        {spaces_[4], spaces_[5], spaces_[6], spaces_[1]},
        {spaces_[4], spaces_[5], spaces_[6], spaces_[7]},
        {spaces_[8], spaces_[5], spaces_[6], spaces_[7]},
        {spaces_[8], spaces_[9], spaces_[6], spaces_[7]},
    };
    for (int k = 0; k < 5; k++) {
        LoadCr3(spaces_[5 + k]);
        EXPECT_EQ(Keys(), std::vector<u64>(expect[k], expect[k] + 4)) << k;
        EXPECT_EQ(Mine().uChanged, 1u);
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(Copy().aEntries[i].uGuestCr3, Mine().aEntries[i].uGuestCr3) << "the driver's copy";
        EXPECT_EQ(Copy().aEntries[i].uShadowCr3, Mine().aEntries[i].uShadowCr3);
    }
    EXPECT_EQ(Copy().uCount, 4u);

    Cr3CacheFlush();
    EXPECT_EQ(Keys(), (std::vector<u64>{E, E, E, E}));
    for (const Cr3CacheEntry& e : Mine().aEntries)
        EXPECT_EQ(e.uShadowCr3, ~0ull) << "no guest CR3 load bypasses the monitor";
}

// What the guest writes into its copy neither reaches the VMCS values nor
// moves the victim index out of the entries; only its locked word counts.
TEST_F(Cr3CacheT, TheGuestsCopyDecidesNothingButTheLock)
{
    Start(3);
    for (int i = 1; i <= 4; i++)
        LoadCr3(spaces_[i]);
    const u64 forged = 0xABC000;
    Copy().uNextVictim = 1000;
    for (Cr3CacheEntry& e : Copy().aEntries)
        e = {spaces_[9], forged};
    EXPECT_EQ(Cr3CacheGetGuestCr3(0, forged), CR3_CACHE_MISS);
    LoadCr3(spaces_[5]);
    for (u32 i = 0; i < 3; i++)
        EXPECT_NE(Mine().aEntries[i].uShadowCr3, forged);
    EXPECT_LT(Mine().uNextVictim, 3u);
    EXPECT_NE(Copy().aEntries[0].uShadowCr3, forged) << "republished from the monitor's own";

    const std::vector<u64> before = Keys();
    Copy().uLocked = 1;
    LoadCr3(spaces_[6]);
    EXPECT_EQ(Keys(), before) << "nothing is added while the driver holds the lock";
}

// A shadow CR3 maps back to its guest CR3 while the cache and the shadow
// page cache agree; otherwise it is a miss, never an abort. A cached root
// is kept from being freed even after its guest table was written.
TEST_F(Cr3CacheT, AShadowCr3MapsBackOnlyWhileItsRootIsCached)
{
    Start();
    LoadCr3(spaces_[1]);
    ShadowTable* first = Root();
    const u64 shadow = ShadowCr3();
    LoadCr3(spaces_[2]);
    EXPECT_EQ(Cr3CacheGetGuestCr3(0, shadow), spaces_[1]);
    EXPECT_EQ(Cr3CacheGetGuestCr3(0, 0x1234000), CR3_CACHE_MISS);
    EXPECT_EQ(Cr3CacheGetGuestCr3(MAX_VCPUS + 3, shadow), CR3_CACHE_MISS);

    WriteGuest(spaces_[1] + 8, 0, 8);   // the root's guest table written
    EXPECT_TRUE(Mine().aEntries[3].uGuestCr3 & CR3_CACHE_ENTRY_EMPTY);
    EXPECT_EQ(Cr3CacheIsCached(spaces_[1]), 1u);
    PagingCacheLockAcquire("test");
    EXPECT_EQ(ShadowTableFree(first), 2u);
    PagingCacheLockRelease("test");
    EXPECT_EQ(Cr3CacheGetGuestCr3(0, shadow), spaces_[1]);

    Cr3CacheFlush();
    PagingCacheLockAcquire("test");
    EXPECT_EQ(ShadowTableFree(first), 0u);
    PagingCacheReleaseDead();
    PagingCacheLockRelease("test");
    EXPECT_EQ(Cr3CacheGetGuestCr3(0, shadow), CR3_CACHE_MISS) << "a stale value is a miss";
}

} // namespace
