// Invalidation of shadow entries: the guest's INVLPG under each
// invalidation scheme, range invalidation of a root, guest table writes
// through the physical write path, the per-page operations (remap, drop,
// the shadow tables of one guest page) and the remote TLB flush.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Diag.h"
#include "Hw.h"
#include "Mmu.h"
#include "support/Saved.h"
#include "shadow/ShadowFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"

using namespace Mon;

namespace {

constexpr u64 P = 1, RW = 2, US = 4, A = 0x20, D = 0x40;
constexpr u64 BASE = 0x7F0000000000;   // PT index 0 of its page table

class ShadowInvalidate : public ShadowFixture {
protected:
    // Long-mode tables mapping count consecutive pages from linear, each to
    // a fresh guest page, clean or dirty; the VCPU runs on them.
    void Build(u64 linear, u32 count, bool dirty = true)
    {
        pml4_ = NewGuestPage();
        for (u32 i = 0; i < count; i++) {
            u64 frame = NewGuestPage();
            frames_.push_back(frame);
            ptes_.push_back(MapLong(pml4_, linear + i * 0x1000ull, frame | P | RW | US | A | (dirty ? D : 0)));
        }
        EnterLongMode(pml4_);
    }
    void Fill(u64 linear, u32 count)
    {
        for (u32 i = 0; i < count; i++)
            ASSERT_EQ(Access(linear + i * 0x1000ull, 0), PF_RESULT_WAS_MAPPED);
    }
    ShadowEntry* Leaf(u64 linear)
    {
        ShadowTable* t = Root();
        for (u32 shift = 39; t; shift -= 9) {
            ShadowEntry* e = ShadowTableEntryAt(t, u32((linear >> shift) & 511));
            if (!e || t->uLevel == 1)
                return e;
            t = e->pChild;
        }
        return nullptr;
    }
    // What this thread's TLB gives for a read of linear: the host page, or
    // ~0 when the page is not mapped.
    u64 Tlb(u64 linear)
    {
        u64 page = ~0ull;
        return Plat::MmuTranslate(linear, false, &page) ? page : ~0ull;
    }
    u64 pml4_ = 0;
    std::vector<u64> frames_, ptes_;
};

// INVLPG of a page mapped through clean tables drops its leaf alone and
// flushes that page: a neighbour's stale TLB entry stays until a full
// flush, which an INVLPG without a leaf entry makes.
class InvlpgUnderScheme : public ShadowInvalidate, public testing::WithParamInterface<u32> {};

TEST_P(InvlpgUnderScheme, DropsTheLeafAndFlushesOnePageUnlessThereIsNoLeaf)
{
    {
        StartShadow();
        MonState.PagingCache.uInvlpgScheme = GetParam();
        Build(BASE, 3);
        Fill(BASE, 3);
        ASSERT_EQ(Tlb(BASE), HostPage(u32(frames_[0] >> 12)));
        ASSERT_EQ(Tlb(BASE + 0x1000), HostPage(u32(frames_[1] >> 12)));
        // The neighbour's shadow PTE now names another page, unflushed.
        Plat::MmuWalk w = ShadowWalk(BASE + 0x1000);
        const u64 moved = NewGuestPage();
        *w.location[w.levels - 1] = (*w.location[w.levels - 1] & ~0x000FFFFFFFFFF000ull) |
                                    (HostPage(u32(moved >> 12)) << 12);

        PagingCacheInvlpg(BASE);
        EXPECT_EQ(Leaf(BASE), nullptr);
        EXPECT_NE(Leaf(BASE + 0x1000), nullptr) << "only the leaf goes";
        EXPECT_NE(Leaf(BASE + 0x2000), nullptr);
        EXPECT_EQ(Tlb(BASE), ~0ull) << "the page is gone from the TLB";
        EXPECT_EQ(Tlb(BASE + 0x1000), HostPage(u32(frames_[1] >> 12))) << "one page flushed, not all";

        PagingCacheInvlpg(BASE + 0x200000);   // no leaf there: everything goes
        EXPECT_EQ(Tlb(BASE + 0x1000), HostPage(u32(moved >> 12)));
    }
}

// A guest PTE rewritten through the physical write path and invalidated:
// under every scheme the next access sees the new page, and the old one is
// never translated again.
TEST_P(InvlpgUnderScheme, ARewrittenEntryIsFollowedAfterInvlpg)
{
    {
        const u32 scheme = GetParam();
        StartShadow();
        MonState.PagingCache.uInvlpgScheme = scheme;
        Build(BASE, 2);
        Fill(BASE, 2);
        ASSERT_EQ(Tlb(BASE), HostPage(u32(frames_[0] >> 12)));
        const u64 next = NewGuestPage();
        WriteGuest(ptes_[0], next | P | RW | US | A | D, 8);
        EXPECT_EQ(Leaf(BASE) == nullptr, scheme == 0) << "scheme 0 drops a live table's changed entry at once";
        EXPECT_NE(Leaf(BASE + 0x1000), nullptr) << "the unchanged entry stays";
        EXPECT_EQ(Tlb(BASE), HostPage(u32(frames_[0] >> 12))) << "stale until the guest invalidates";
        PagingCacheInvlpg(BASE);
        EXPECT_EQ(Tlb(BASE), ~0ull);
        ASSERT_EQ(Access(BASE, 0), PF_RESULT_WAS_MAPPED);
        EXPECT_EQ(Tlb(BASE), HostPage(u32(next >> 12)));
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, InvlpgUnderScheme, testing::Values(0u, 1u, 2u));

// One guest page table shadowed under two mode keys (CR0.WP set and
// clear): under scheme 2 INVLPG drops the entry at the same index in the
// other shadow table when that one was written since it was validated.
struct SiblingCase {
    u32 scheme;
    bool siblingRevalidated;
    bool siblingKeeps;
};

class InvlpgSiblings : public ShadowInvalidate, public testing::WithParamInterface<SiblingCase> {};

TEST_P(InvlpgSiblings, SchemeTwoDropsTheSameIndexInWrittenSiblingTables)
{
    {
        const SiblingCase& c = GetParam();
        StartShadow();
        MonState.PagingCache.uInvlpgScheme = c.scheme;
        Build(BASE, 2);
        Fill(BASE, 2);
        ShadowTable* wpLeaf = Leaf(BASE)->pOwner;
        EnterLongMode(pml4_, false);
        Fill(BASE, 2);
        ShadowTable* noWpLeaf = Leaf(BASE)->pOwner;
        ASSERT_NE(wpLeaf, noWpLeaf);
        ASSERT_EQ(wpLeaf->uGuestAddr, noWpLeaf->uGuestAddr);

        // A write elsewhere in the guest table marks both shadows written.
        WriteGuest(ptes_[1] + 8, 0, 8);
        ASSERT_TRUE(wpLeaf->uFlags & SHADOW_DIRTY);
        if (c.siblingRevalidated)
            ShadowTableDropMappings(wpLeaf, 0);
        PagingCacheInvlpg(BASE);
        EXPECT_EQ(Leaf(BASE), nullptr);
        EXPECT_EQ(ShadowTableEntryAt(wpLeaf, u32((BASE >> 12) & 511)) != nullptr, c.siblingKeeps);
        EXPECT_NE(ShadowTableEntryAt(wpLeaf, u32(((BASE >> 12) + 1) & 511)), nullptr) << "other indices stay";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InvlpgSiblings,
                         testing::Values(SiblingCase{2, false, false}, SiblingCase{2, true, true},
                                         SiblingCase{1, false, true}),
                         [](const testing::TestParamInfo<SiblingCase>& i) {
                             return "Scheme" + std::to_string(i.param.scheme) +
                                    (i.param.siblingRevalidated ? "SiblingRevalidated" : "SiblingWritten");
                         });

// A range starting two entries before the end of a page table continues in
// the next one at index 0 and reports the pages it passed; the directory
// entries it went through go with it. A range that runs past the root's
// span stops at its end.
TEST_F(ShadowInvalidate, RangeInvalidationCoversExactlyTheRangeAndStopsAtTheRootsEnd)
{
    StartShadow();
    const u64 start = BASE + 0x200000 - 0x3000;
    Build(start, 6);
    Fill(start, 6);
    ShadowTable* first = Leaf(start)->pOwner;
    ShadowTable* second = Leaf(start + 0x5000)->pOwner;
    ASSERT_NE(first, second);
    struct Case {
        u64 linear;
        u32 count, covered;
    };
    const Case cases[] = {
        {start + 0x1000, 4, 4},
        {start, 0, 0},
        {0x0000FFFFFFFFE000ull, 100, 2},
        {0xFFFFFFFFFFFFF000ull, 0xFFFFFFFF, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PagingCacheInvalidateRange(Root(), c.linear, c.count), c.covered) << std::hex << c.linear;
    EXPECT_NE(ShadowTableEntryAt(first, 509), nullptr);
    EXPECT_EQ(ShadowTableEntryAt(first, 510), nullptr);
    EXPECT_EQ(ShadowTableEntryAt(first, 511), nullptr);
    EXPECT_EQ(ShadowTableEntryAt(second, 0), nullptr);
    EXPECT_EQ(ShadowTableEntryAt(second, 1), nullptr);
    EXPECT_NE(ShadowTableEntryAt(second, 2), nullptr);
    EXPECT_EQ(Leaf(start), nullptr) << "the path through the range went";
    EXPECT_EQ(Root()->uFlags & SHADOW_DEAD, 0u);
    ASSERT_EQ(Access(start + 0x2000, 0), PF_RESULT_WAS_MAPPED);
}

// Writes into a live guest table under scheme 0: the same value drops
// nothing, another value drops exactly its entry; a zero-fill of the page
// of a root in use marks the root stale and logs it.
TEST_F(ShadowInvalidate, GuestTableWritesDropWhatChangedAndAZeroFillMarksARootInUse)
{
    LogCapture log;
    StartShadow();
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 1;
    MonState.PagingCache.uInvlpgScheme = 0;
    Build(BASE, 3);
    Fill(BASE, 3);
    WriteGuest(ptes_[1], ReadGuest(ptes_[1], 8), 8);
    for (u32 i = 0; i < 3; i++)
        EXPECT_NE(Leaf(BASE + i * 0x1000ull), nullptr);
    WriteGuest(ptes_[1], NewGuestPage() | P | RW | US | A | D, 8);
    EXPECT_NE(Leaf(BASE), nullptr);
    EXPECT_EQ(Leaf(BASE + 0x1000), nullptr);
    EXPECT_NE(Leaf(BASE + 0x2000), nullptr);

    ShadowTable* root = Root();
    PhyMemClear(u32(pml4_ >> 12), 0x800, 8);
    EXPECT_EQ(root->uFlags & 0x144, 0x144u);
    EXPECT_EQ(root->uFlags & SHADOW_DEAD, 0u);
    EXPECT_TRUE(log.Contains("IO modifys active paging table")) << log.Text();
}

// The mappings of a page pointed at another host page keep their rights;
// the shadow tables of a guest table page go unless a VCPU runs on them.
TEST_F(ShadowInvalidate, PerPageOperationsReachEveryMappingOfThePage)
{
    StartShadow();
    Build(BASE, 2);
    Fill(BASE, 2);
    ASSERT_EQ(Access(BASE, PF_ACCESS_WRITE), PF_RESULT_WAS_MAPPED);
    const u32 rights = ShadowWalk(BASE).rights;
    const u64 other = HostPage(u32(NewGuestPage() >> 12));
    PagingCacheLockAcquire("test");
    PagingRemapPageMappings(GetPhyPageInfo(u32(frames_[0] >> 12)), other);
    PagingCacheLockRelease("test");
    EXPECT_EQ(ShadowWalk(BASE).page, other);
    EXPECT_EQ(ShadowWalk(BASE).rights, rights);

    PagingDropPhysPageLocked(u32(frames_[1] >> 12));
    EXPECT_EQ(Leaf(BASE + 0x1000), nullptr);

    ShadowTable* leafTable = Leaf(BASE)->pOwner;
    PagingCacheLockAcquire("test");
    PagingSyncPageMappings(u32(leafTable->uGuestAddr >> 12));
    PagingSyncPageMappings(u32(pml4_ >> 12));
    PagingCacheLockRelease("test");
    EXPECT_TRUE(leafTable->uFlags & SHADOW_DEAD) << "freed, waiting for release";
    EXPECT_EQ(Leaf(BASE), nullptr);
    EXPECT_EQ(Root()->uFlags & SHADOW_DEAD, 0u) << "the root in use stays";
    PagingCacheLockAcquire("test");
    PagingCacheReleaseDead();
    PagingCacheLockRelease("test");
    ASSERT_EQ(Access(BASE, 0), PF_RESULT_WAS_MAPPED);
}

// A range's pages re-backed: up to its last page is accepted, one page
// beyond is an internal inconsistency.
TEST_F(ShadowInvalidate, RangePageInvalidationStaysInsideItsRange)
{
    StartShadow();
    Build(BASE, 1);
    Fill(BASE, 1);
    PhyMemRange* range = PhyMemFindRange(u32(frames_[0] >> 12));
    ASSERT_NE(range, &OutPhyMemRange);
    const u32 last = range->uLastPage;
    PagingInvalidateRangePages(range, u32(frames_[0] >> 12), 1);
    EXPECT_EQ(ShadowWalk(BASE).page, HostPage(u32(frames_[0] >> 12))) << "the same backing: remapped in place";
    PagingInvalidateRangePages(range, last - 1, 2);
    auto r = TestHost::RunCatchingAbort([&] { PagingInvalidateRangePages(range, last - 1, 3); });
    EXPECT_EQ(r.message.rfind("PANIC@38.100 (", 0), 0u) << r.message;
}

// Access taken from a page mapped by another VCPU: when the revocation
// returns, that VCPU's TLB has forgotten the page.
TEST_F(ShadowInvalidate, RevokingAPageFlushesEveryVcpu)
{
    StartShadow(2);
    // VCPU 1 stays at the host until its thread runs.
    AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
    Build(BASE, 1);
    Fill(BASE, 1);
    std::atomic<int> stage{0};
    u64 before = 0, after = 0;
    SpawnVcpu(1, [&] {
        hyp.Vcpu[1].uPendingIpiKinds = 0;
        AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_IN_MONITOR);
        Guest(1) = Guest(0);
        SetEfer(1, GUEST_EFER_LME | GUEST_EFER_LMA);
        SwitchMode();
        before = Tlb(BASE);
        stage = 1;
        while (stage.load() != 2)
            HwPause();
        after = Tlb(BASE);
        AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
    });
    while (stage.load() != 1)
        HwPause();
    PhyMemSetPageFlags(u32(frames_[0] >> 12), PHY_PAGE_NO_ACCESS);
    stage = 2;
    JoinVcpus();
    EXPECT_EQ(before, HostPage(u32(frames_[0] >> 12)));
    EXPECT_EQ(after, ~0ull) << "VCPU 1 still translates the revoked page";
    EXPECT_EQ(Fault(BASE, 0), PF_RESULT_PROT_AREA);
    PhyMemClearPageFlags(u32(frames_[0] >> 12), PHY_PAGE_NO_ACCESS);
    EXPECT_EQ(Access(BASE, 0), PF_RESULT_WAS_MAPPED);
}

// The remote flush: the current VCPU alone flushes locally and queues
// nothing; a VCPU halted at the host gets its flush queued and is not
// waited for; a running one is waited for until its flush ran.
TEST_F(ShadowInvalidate, RemoteFlushWaitsOnlyForRunningVcpus)
{
    StartShadow(2);
    VcpuPagingState* p = MonState.PagingCache.Vcpu;
    PagingRemoteTlbFlush(1);
    EXPECT_FALSE(DpcIsQueued(&p[1].FlushDpc));

    hyp.uHaltedMask = 2;
    PagingRemoteTlbFlush(3);
    EXPECT_TRUE(DpcIsQueued(&p[1].FlushDpc)) << "it runs when the VCPU comes back";
    EXPECT_EQ(p[1].uFlushCount, 0u);
    hyp.uHaltedMask = 0;

    std::atomic<bool> stop{false};
    SpawnVcpu(1, [&] {
        while (!stop.load()) {
            if (AtomicRead32(&VcpuExecFlags[1].uAsyncWork) & VCPU_ASYNC_DPC)
                DpcProcessQueue();
            HwPause();
        }
    });
    PagingRemoteTlbFlush(2);
    EXPECT_GE(p[1].uFlushCount, 1u);
    stop = true;
    JoinVcpus();
}

} // namespace
