// Guest pages in the translation cache's window: a guest fault at a cache
// address lends the page and maps the guest's own page there in the
// faulting context; the record collects the faults' accesses, loses its
// mapping when a revoked access meets them, and the cache's own page comes
// back when the translations are flushed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "Ca/CaMode.h"
#include "Core/MonHostPage.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/MonSmp.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Re/Re.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReFrames.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReTranslator.h"
#include "PhysMem.h"
#include "shadow/ShadowFixture.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

constexpr u32 kCachePages = 8;
constexpr u64 kCache = TestHost::kPagingLowZone + 0x100000;   // the cache's window address
constexpr u64 kHere = kCache + 3 * PAGE_SIZE;                // a cache page the guest uses
constexpr u32 kRead = PF_ERR_USER;
constexpr u32 kWrite = PF_ERR_USER | PF_ERR_WRITE;

class ReWindowT : public ShadowFixture {
protected:
    void SetUp() override
    {
        StartShadow();
        ReCreateLists();
        ReCodePagesInit();
        g_ReTranslator.m_bReInitialized = 1;
        g_ReTranslator.m_uHeadLength = 0;
        MonState.Param.uReRingComp = 0;
        MonState.Vcpu[0].bReActive = 0;
        CaState.GlobModesState.CurrentMode = nullptr;
        monitorSide_ = static_cast<u8*>(std::aligned_alloc(PAGE_SIZE, kCachePages * PAGE_SIZE));
        for (u32 i = 0; i < kCachePages; i++)
            cachePages_[i] = HostPage(u32(NewGuestPage() >> 12));
        ReCacheInit((u64)(uptr)monitorSide_, kCache, kCachePages * PAGE_SIZE, cachePages_);
        ReCacheMapWindow(0, kCachePages);

        pml4_ = NewGuestPage();
        guestPage_ = NewGuestPage();
        MapLong(pml4_, kHere, guestPage_ | 7);
        EnterLongMode(pml4_);
        EnterAddressSpace(0);
    }
    void TearDown() override
    {
        ReFreeAllCodePages();
        ReCacheReset();
        ReDestroyLists();
        std::free(monitorSide_);
        ShadowFixture::TearDown();
    }

    static u32 WindowRecords()
    {
        u32 n = 0;
        for (ListLink* l = g_ReTranslator.m_WindowRecords.pNext; l != &g_ReTranslator.m_WindowRecords; l = l->pNext)
            n++;
        return n;
    }
    static ReCodePage* Record()
    {
        return WindowRecords() ? LIST_ELEMENT(g_ReTranslator.m_WindowRecords.pNext, ReCodePage, PoolLink) : nullptr;
    }

    Saved<RE_TRANSLATOR> translator_{g_ReTranslator};
    Saved<CaStateRecord> modes_{CaState};
    Saved<MonParamData> param_{MonState.Param};
    Saved<u32> active_{MonState.Vcpu[0].bReActive};
    u8* monitorSide_ = nullptr;
    u64 cachePages_[kCachePages] = {};
    u64 pml4_ = 0, guestPage_ = 0;
};

TEST_F(ReWindowT, AGuestFaultInTheCacheMapsTheGuestsOwnPageThere)
{
    ASSERT_EQ(ShadowWalk(kHere).page, cachePages_[3]) << "the cache's page before";

    ASSERT_EQ(ReHandleCachePageFault(kHere + 0x10, kRead), 1u);
    EXPECT_TRUE(ReIsPageLent(kHere));
    ReCodePage* r = Record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Kind, RE_WINDOW_PAGE_KIND);
    EXPECT_EQ(r->LinearPage, kHere);
    EXPECT_EQ(r->PhysPage, u32(guestPage_ >> 12));
    EXPECT_EQ(r->AccessFlags, kRead);
    EXPECT_EQ(ShadowWalk(kHere).page, HostPage(u32(guestPage_ >> 12)));
    EXPECT_FALSE(ShadowAllows(kHere, kWrite)) << "a read fault maps it read-only";
    EXPECT_EQ(GetPhyPageInfo(u32(guestPage_ >> 12))->uFlags & PHY_PAGE_RE_WINDOW, PHY_PAGE_RE_WINDOW);

    // A write fault at the same page: the same record, both accesses,
    // writable now.
    ASSERT_EQ(ReHandleCachePageFault(kHere, kWrite), 1u);
    EXPECT_EQ(WindowRecords(), 1u);
    EXPECT_EQ(r->AccessFlags, kRead | kWrite);
    EXPECT_TRUE(ShadowAllows(kHere, kWrite));

    // Revoking the guest's write access: the record goes, as one of its
    // faults was a write.
    ReUnmapWindowPage(r, PF_ERR_WRITE);
    EXPECT_EQ(WindowRecords(), 0u);
    EXPECT_FALSE(ShadowWalk(kHere).present);
    EXPECT_EQ(GetPhyPageInfo(u32(guestPage_ >> 12))->uFlags & PHY_PAGE_RE_WINDOW, 0u) << "the watch went with it";
}

TEST_F(ReWindowT, ARevokedAccessTheFaultsNeverMadeKeepsTheMapping)
{
    ASSERT_EQ(ReHandleCachePageFault(kHere, kRead), 1u);
    ReUnmapWindowPage(Record(), PF_ERR_WRITE);
    EXPECT_EQ(WindowRecords(), 1u);
    EXPECT_EQ(ShadowWalk(kHere).page, HostPage(u32(guestPage_ >> 12)));
}

TEST_F(ReWindowT, AFlushPutsTheCachesOwnPageBack)
{
    ASSERT_EQ(ReHandleCachePageFault(kHere, kWrite), 1u);
    ReUnmapAllWindowPages();
    ReCacheReset();
    EXPECT_EQ(WindowRecords(), 0u);
    EXPECT_FALSE(ReIsPageLent(kHere));
    EXPECT_EQ(ShadowWalk(kHere).page, cachePages_[3]);
}

TEST_F(ReWindowT, FaultsThatAreNotTheTranslatorsOrCannotBeServed)
{
    struct Case {
        const char* name;
        u64 address;
        u32 access;
        u32 ringComp;
        u32 lentBefore;     // cache pages lent before the fault
        bool writeProtect;
    };
    const Case cases[] = {
        {"below the cache", kCache - PAGE_SIZE, kRead, 0, 0, false},
        {"past the cache", kCache + kCachePages * PAGE_SIZE, kRead, 0, 0, false},
        {"ring compression on", kHere, kRead, 1, 0, false},
        {"loans refused past half the cache", kHere, kRead, 0, kCachePages / 2 + 1, false},
        {"a write to a write-protected page", kHere, kWrite, 0, 0, true},
        {"a page the guest does not map", kCache + 5 * PAGE_SIZE, kRead, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonState.Param.uReRingComp = c.ringComp;
        for (u32 i = 0; i < c.lentBefore; i++)   // other pages than kHere's
            ASSERT_NE(ReCacheLendPage(kCache + (i < 3 ? i : i + 1) * PAGE_SIZE), (u32)RE_CACHE_FULL);
        if (c.writeProtect)
            PhyPageRaiseFlags(u32(guestPage_ >> 12), GetPhyPageInfo(u32(guestPage_ >> 12)), PHY_PAGE_WRITE_PROTECT);

        EXPECT_EQ(ReHandleCachePageFault(c.address, c.access), 0u);
        EXPECT_EQ(WindowRecords(), 0u);
        if (c.address == kHere && !c.writeProtect)
            EXPECT_EQ(ShadowWalk(kHere).page, cachePages_[3]) << "the cache's page stays";

        if (c.writeProtect)
            PhyPageDropFlags(u32(guestPage_ >> 12), GetPhyPageInfo(u32(guestPage_ >> 12)), PHY_PAGE_WRITE_PROTECT);
        ReCacheReset();
        MonState.Param.uReRingComp = 0;
    }
}

// The pages before the cache are the monitor's own: each VCPU's shared
// record and the statistics page, so that what the stubs write through GS
// is what the monitor reads.
TEST_F(ReWindowT, TheSharedRecordsAndTheStatisticsPageAreTheMonitorsOwnPagesInTheWindow)
{
    Saved<u32> vcpus{MonState.SmpData.uVcpuCount};
    Saved<MON_STATE_SHARE> share1{MonStateShare[1]};
    MonState.SmpData.uVcpuCount = 2;
    ReMapFramesData();
    for (u32 v = 0; v < 2; v++)
        for (u32 at = 0; at < MON_STATE_SHARE_SIZE; at += PAGE_SIZE) {
            const u64 page = MonHostPageOf(reinterpret_cast<const u8*>(&MonStateShare[v]) + at);
            ASSERT_NE(page, MON_NO_HOST_PAGE);
            EXPECT_EQ(ShadowWalk(MonLayout.uFramesBase + v * MON_STATE_SHARE_SIZE + at).page, page);
        }
    EXPECT_EQ(ShadowWalk(ReFrameStatPage()).page, MonHostPageOf(&ReStatPage));
    EXPECT_TRUE(ShadowAllows(ReFrameStatPage(), kWrite));

    // The monitor's writes and the window's bytes are the same.
    ReShareSetExitRef(1, 0x10002000);
    const u64 second = MonHostPageOf(reinterpret_cast<const u8*>(&MonStateShare[1]) + PAGE_SIZE);
    u32 seen = 0;
    std::memcpy(&seen, static_cast<const u8*>(Plat::PhysMemPtr(second)) + (RE_GS_EXIT_REF & (PAGE_SIZE - 1)),
                sizeof seen);
    EXPECT_EQ(seen, 0x10002000u);
    ReStatIncEnv(RE_ENV_SWITCH_16_32);
    u32 counted = 0;
    std::memcpy(&counted,
                static_cast<const u8*>(Plat::PhysMemPtr(MonHostPageOf(&ReStatPage))) +
                    offsetof(ReStatPageLayout, aEnv) + 4 * RE_ENV_SWITCH_16_32,
                sizeof counted);
    EXPECT_EQ(counted, ReStatPage.aEnv[RE_ENV_SWITCH_16_32]);
}

} // namespace
