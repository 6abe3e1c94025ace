#include <gtest/gtest.h>

#include <vector>

#include "Core/HostLink/Dpc.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Pool/Dmm.h"
#include "shadow/ShadowFixture.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

namespace {

constexpr u64 P = 1, RW = 2, US = 4, A = 0x20, D = 0x40, PS = 0x80;
constexpr u64 CR0_PE = 1;

class ShadowFill : public ShadowFixture {
protected:
    // Long-mode guest tables with one 4 KB page at linear.
    u64 LongTables(u64 linear, u64 page, u64 leafBits, u64 dirBits = P | RW | US)
    {
        u64 pml4 = NewGuestPage(), pdpt = NewGuestPage(), pd = NewGuestPage(), pt = NewGuestPage();
        WriteGuest(pml4 + ((linear >> 39) & 511) * 8, pdpt | dirBits, 8);
        WriteGuest(pdpt + ((linear >> 30) & 511) * 8, pd | dirBits, 8);
        WriteGuest(pd + ((linear >> 21) & 511) * 8, pt | dirBits, 8);
        WriteGuest(pt + ((linear >> 12) & 511) * 8, page | leafBits, 8);
        ptes_ = pt + ((linear >> 12) & 511) * 8;
        return pml4;
    }
    void LongMode(u64 cr3)
    {
        Guest().cr0 = CR0_PE | GUEST_CR0_PG | GUEST_CR0_WP;
        Guest().cr4 = GUEST_CR4_PAE;
        Guest().cr3 = cr3;
        SetEfer(0, GUEST_EFER_LME | GUEST_EFER_LMA);
        SwitchMode();
    }
    u64 ptes_ = 0;
};

TEST_F(ShadowFill, AReadMapsACleanPageReadOnlyAndTheFirstWriteSetsDirty)
{
    StartShadow();
    constexpr u64 L = 0x7F1234567000;
    u64 data = NewGuestPage();
    LongMode(LongTables(L, data, P | RW | US));
    u32 page = 0;
    EXPECT_EQ(Fault(L, 0, nullptr, &page), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(page, data >> 12);
    Plat::MmuWalk w = ShadowWalk(L);
    ASSERT_TRUE(w.present);
    EXPECT_EQ(w.page, HostPage(u32(data >> 12)));
    EXPECT_FALSE(w.rights & Plat::MMU_WRITABLE) << "clean: read-only";
    EXPECT_EQ(ReadGuest(ptes_, 8), data | P | RW | US | A);

    EXPECT_EQ(Fault(L, PF_ACCESS_WRITE), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(ReadGuest(ptes_, 8), data | P | RW | US | A | D);
    EXPECT_TRUE(ShadowWalk(L).rights & Plat::MMU_WRITABLE);
    EXPECT_EQ(Fault(L, 0), PF_RESULT_WAS_MAPPED) << "the entry allows it already";
}

} // namespace

namespace {

class ShadowCases : public ShadowFill {
protected:
    // Long-mode tables for one linear address with the entries given, top
    // level first (0 leaves the rest out).
    u64 Tables(u64 linear, std::initializer_list<u64> bits, u64 leaf)
    {
        u64 root = NewGuestPage(), table = root;
        u32 shift = 39;
        for (u64 b : bits) {
            u64 next = NewGuestPage();
            WriteGuest(table + ((linear >> shift) & 511) * 8, next | b, 8);
            table = next;
            shift -= 9;
        }
        entry_ = table + ((linear >> shift) & 511) * 8;
        WriteGuest(entry_, leaf, 8);
        return root;
    }
    u64 entry_ = 0;
};

TEST_F(ShadowCases, ACleanLargePageIsLinkedReadOnlyUntilTheFirstWriteSetsDirty)
{
    StartShadow();
    constexpr u64 L = 0x40200000 + 0x3000;
    u64 large = NewGuestLargePage(0x200000);
    LongMode(Tables(L, {P | RW | US, P | RW | US}, large | P | RW | US | PS));
    EXPECT_EQ(Fault(L, 0), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(ShadowWalk(L).page, HostPage(u32((large >> 12) + 3)));
    EXPECT_FALSE(ShadowWalk(L).rights & Plat::MMU_WRITABLE);
    EXPECT_EQ(ReadGuest(entry_, 8) & (A | D), A);
    EXPECT_EQ(Fault(L, PF_ACCESS_WRITE), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(ReadGuest(entry_, 8) & (A | D), A | D);
    EXPECT_TRUE(ShadowWalk(L).rights & Plat::MMU_WRITABLE) << "relinked writable after D";
}

TEST_F(ShadowCases, ASupervisorWriteThroughAUserReadOnlyEntryWithWpClearIsEmulated)
{
    StartShadow();
    constexpr u64 L = 0x40000000;
    u64 data = NewGuestPage();
    // Walked: the PTE is user read-only.
    LongMode(Tables(L, {P | RW | US, P | RW | US, P | RW | US}, data | P | US | A | D));
    Guest().cr0 &= ~GUEST_CR0_WP;
    SwitchMode();
    EXPECT_EQ(Fault(L, PF_ACCESS_WRITE), PF_RESULT_MONITOR_SPACE);
    // Cached: the PTE is in, the same write comes back to emulation.
    EXPECT_EQ(Fault(L, 0), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(Fault(L, PF_ACCESS_WRITE), PF_RESULT_MONITOR_SPACE);
    // A user read-only directory entry: the same at that level.
    u64 cr3 = Tables(L, {P | RW | US, P | US, P | RW | US}, data | P | RW | US | A | D);
    LoadCr3(cr3);
    EXPECT_EQ(Fault(L, PF_ACCESS_WRITE), PF_RESULT_MONITOR_SPACE);
}

TEST_F(ShadowCases, TheSameGuestTableUnderAnotherModeKeyHasItsOwnShadow)
{
    StartShadow();
    constexpr u64 L = 0x40000000;
    LongMode(Tables(L, {P | RW | US, P | RW | US, P | RW | US}, NewGuestPage() | P | RW | US));
    ShadowTable* withWp = Root();
    Guest().cr0 &= ~GUEST_CR0_WP;
    SwitchMode();
    EXPECT_NE(Root(), withWp);
    EXPECT_EQ(Root()->uGuestAddr, withWp->uGuestAddr);
    EXPECT_EQ(Root()->uModeKey ^ withWp->uModeKey, MODE_KEY_WP);
}

TEST_F(ShadowCases, FaultsTheGuestsOwnTablesDecide)
{
    StartShadow();
    constexpr u64 L = 0x40000000;
    u64 data = NewGuestPage();
    u32 error = 0;
    // A supervisor fetch from a user page under SMEP: #PF with P, once
    // the mapping is made.
    LongMode(Tables(L, {P | RW | US, P | RW | US, P | RW | US}, data | P | RW | US));
    Guest().cr4 |= GUEST_CR4_SMEP;
    EXPECT_EQ(Fault(L, PF_ACCESS_FETCH, &error), PF_RESULT_GENERATE_EXC);
    EXPECT_EQ(error, PF_ACCESS_FETCH | 1u);
    EXPECT_TRUE(ShadowWalk(L).present);
    // A monitor-area address: no lock, no walk.
    EXPECT_EQ(Fault(MonBase() + 0x5000, 0), PF_RESULT_MONITOR_SPACE);
    // Reserved bits in a PAE PDPTE.
    Guest() = {};
    u64 pdpt = NewGuestPage();
    WriteGuest(pdpt, NewGuestPage() | P | RW, 8);
    Guest().cr0 = 1 | GUEST_CR0_PG | GUEST_CR0_WP;
    Guest().cr4 = GUEST_CR4_PAE;
    Guest().cr3 = pdpt;
    SetEfer(0, 0);
    SwitchMode();
    EXPECT_EQ(Fault(0x1000, PF_ACCESS_WRITE, &error), PF_RESULT_GENERATE_EXC);
    EXPECT_EQ(error, PF_ACCESS_WRITE | PF_ERR_P | PF_ERR_RSVD);
}

// A walk that finds an entry whose rights the access lacks above a missing
// entry or one with a reserved bit reports the lower one, as the processor
// does: P clear, or RSVD; only a walk that reaches its page reports the
// rights. Again once the upper shadow entries exist.
TEST_F(ShadowCases, ADeniedEntryAboveAMissingOneFaultsNotPresent)
{
    StartShadow();
    constexpr u64 L = 0x40000000;
    constexpr u64 RSVD_BIT = 1ull << 51;
    const struct Case {
        const char* name;
        u64 pd;       // the entry below the supervisor-only one
        u32 error;
    } cases[] = {
        {"not present", 0, PF_ACCESS_USER},
        {"a reserved bit", P | RW | US | RSVD_BIT, PF_ACCESS_USER | PF_ERR_P | PF_ERR_RSVD},
        {"present", P | RW | US, PF_ACCESS_USER | PF_ERR_P},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 data = NewGuestPage();
        LongMode(Tables(L, {P | RW | US, P | RW, c.pd}, data | P | RW | US));
        u32 error = 0;
        EXPECT_EQ(Fault(L, PF_ACCESS_USER, &error), PF_RESULT_GENERATE_EXC);
        EXPECT_EQ(error, c.error);
        Fault(L, 0);   // the supervisor's walk links the upper tables
        error = 0;
        EXPECT_EQ(Fault(L, PF_ACCESS_USER, &error), PF_RESULT_GENERATE_EXC);
        EXPECT_EQ(error, c.error) << "through the shadow's upper entries";
    }
}

// A guest that keeps its page tables outside its memory: the processor
// reads all ones there, a reserved-bit fault in these modes; the monitor
// does not abort.
TEST_F(ShadowCases, TablesOutsideGuestMemoryReadAllOnes)
{
    StartShadow();
    constexpr u64 L = 0x40000000;
    u64 root = NewGuestPage();
    WriteGuest(root + ((L >> 39) & 511) * 8, 0x7F000000000ull | P | RW | US, 8);
    LongMode(root);
    u32 error = 0;
    EXPECT_EQ(Fault(L, 0, &error), PF_RESULT_GENERATE_EXC);
    EXPECT_EQ(error, PF_ERR_P | PF_ERR_RSVD);
    LoadCr3(0x7F000001000ull);
    EXPECT_EQ(Fault(L, PF_ACCESS_USER, &error), PF_RESULT_GENERATE_EXC);
    EXPECT_EQ(error, PF_ACCESS_USER | PF_ERR_P | PF_ERR_RSVD);

    // With a 52-bit physical width and NX an all-ones PTE has no reserved
    // bit: it maps a page nothing backs.
    Saved<u8> width{MonState.CpuFeatures.Masks.uPhysAddrWidth};
    MonState.CpuFeatures.Masks.uPhysAddrWidth = 52;
    InitGuestPteReservedMasks();
    root = Tables(L, {P | RW | US, P | RW | US}, 0x7F000002000ull | P | RW | US);
    SetEfer(0, GUEST_EFER_LME | GUEST_EFER_LMA | GUEST_EFER_NXE);
    LoadCr3(root);
    EXPECT_EQ(Fault(L, 0, &error), PF_RESULT_INVALID_PHY_MEM);
    MonState.CpuFeatures.Masks.uPhysAddrWidth = width.copy;
    InitGuestPteReservedMasks();
}

TEST_F(ShadowCases, WhilePagingIsOffTheHomeRootMapsGuestMemoryOneToOne)
{
    StartShadow();
    SwitchMode();
    ShadowTable* home = MonState.PagingCache.Vcpu[0].pHomeRoot;
    ASSERT_EQ(Root(), home);
    u32 page = 0;
    EXPECT_EQ(Fault(0x123456, PF_ACCESS_WRITE, nullptr, &page), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(page, 0x123u);
    EXPECT_EQ(ShadowWalk(0x123456).page, HostPage(0x123));
    EXPECT_TRUE(ShadowWalk(0x123456).rights & Plat::MMU_WRITABLE);
    EXPECT_EQ(Fault(0x123456, 0), PF_RESULT_WAS_MAPPED);
    EXPECT_EQ(Fault(0x3FF000, 0), PF_RESULT_SUCCESSFUL);
    ShadowTable* region = MonState.PagingCache.apIdentity[0];
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(ShadowTableEntryAt(home, 0)->pChild, region) << "one table for the 4 MB region";

    // A write-protected page (the BIOS) is mapped read-only; a write goes
    // to its handlers.
    EXPECT_EQ(Fault(0xF0000, 0), PF_RESULT_SUCCESSFUL);
    EXPECT_FALSE(ShadowWalk(0xF0000).rights & Plat::MMU_WRITABLE);
    EXPECT_EQ(Fault(0xF0000, PF_ACCESS_WRITE), PF_RESULT_PROT_AREA);
    EXPECT_EQ(Fault(0xF0000000, 0), PF_RESULT_INVALID_PHY_MEM) << "no guest memory";

    // A freed region table is made anew into the same slot.
    PagingCacheLockAcquire("test");
    ShadowEntryDrop(ShadowTableEntryAt(home, 0));
    EXPECT_EQ(ShadowTableFree(region), 0u);
    PagingCacheReleaseDead();
    PagingCacheLockRelease("test");
    EXPECT_EQ(MonState.PagingCache.apIdentity[0], nullptr);
    EXPECT_EQ(Fault(0x2000, 0), PF_RESULT_SUCCESSFUL);
    EXPECT_NE(MonState.PagingCache.apIdentity[0], nullptr);

    // With A20 off, 0x100000 is guest page 0.
    MonState.System.uLineA20PhyPageAddrMask = 0xFFFFFFFFFF & ~(1ull << 20);
    MonState.System.uLineA20PhyPageIndexMask = u32(MonState.System.uLineA20PhyPageAddrMask >> 12);
    EXPECT_EQ(Fault(0x100000, 0, nullptr, &page), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(page, 0u);
    EXPECT_EQ(ShadowWalk(0x100000).page, HostPage(0));
}

} // namespace

namespace {

// Mode control's paging requests: a resync installs the root for the
// guest's mode and CR3 and empties it; a flush keeps the entries the guest
// tables still hold and drops those written since.
TEST_F(ShadowCases, TheCurrentRootIsResynchronisedAndFlushed)
{
    StartShadow();
    constexpr u64 L = 0x7F0000400000;
    u64 data = NewGuestPage(), other = NewGuestPage();
    u64 root = Tables(L, {P | RW | US, P | RW | US, P | RW | US}, data | P | RW | US | A | D);
    const u64 pte = entry_;
    WriteGuest(pte + 8, data | P | RW | US | A | D, 8);
    Guest().cr0 = CR0_PE | GUEST_CR0_PG | GUEST_CR0_WP;
    Guest().cr4 = GUEST_CR4_PAE;
    Guest().cr3 = root;
    SetEfer(0, GUEST_EFER_LME | GUEST_EFER_LMA);
    PagingCacheResyncCurrentRoot(0);
    ASSERT_EQ(Root()->uGuestAddr, root);
    ASSERT_EQ(Root()->uLevel, 4u);
    ASSERT_EQ(Access(L, 0), PF_RESULT_WAS_MAPPED);
    ASSERT_EQ(Access(L + 0x1000, 0), PF_RESULT_WAS_MAPPED);

    WriteGuest(pte + 8, other | P | RW | US | A | D, 8);
    EXPECT_EQ(ShadowWalk(L + 0x1000).page, HostPage(u32(data >> 12))) << "stale until the flush";
    PagingCacheFlushCurrentRoot();
    EXPECT_TRUE(ShadowWalk(L).present) << "unchanged: kept";
    EXPECT_FALSE(ShadowWalk(L + 0x1000).present) << "written: dropped";
    ASSERT_EQ(Access(L + 0x1000, 0), PF_RESULT_WAS_MAPPED);
    EXPECT_EQ(ShadowWalk(L + 0x1000).page, HostPage(u32(other >> 12)));

    PagingCacheResyncCurrentRoot(0);
    EXPECT_FALSE(ShadowWalk(L).present) << "a resync empties the root";
}

// One guest page behind three guest PTEs: write-protecting and restoring
// it, and the working set's accessed count over its mappings.
TEST_F(ShadowCases, APagesMappingsFollowItsProtectionAndGiveItsAccessedCount)
{
    StartShadow();
    constexpr u64 L = 0x7F0000200000;
    u64 data = NewGuestPage();
    LongMode(Tables(L, {P | RW | US, P | RW | US, P | RW | US}, data | P | RW | US | A | D));
    const u64 pt = entry_ & ~0xFFFull;
    WriteGuest(pt + 8, data | P | RW | US | A, 8);       // clean
    WriteGuest(pt + 16, data | P | US | A | D, 8);       // read-only
    const u64 linear[3] = {L, L + 0x1000, L + 0x2000};
    for (u64 l : linear)
        ASSERT_EQ(Fault(l, 0), PF_RESULT_SUCCESSFUL);
    const u32 page = u32(data >> 12);
    PhyPageInfo* info = GetPhyPageInfo(page);
    auto writable = [&](u64 l) { return (ShadowWalk(l).rights & Plat::MMU_WRITABLE) != 0; };
    ASSERT_TRUE(writable(L));

    PagingRevokePageWrite(page, info);
    for (u64 l : linear)
        EXPECT_FALSE(writable(l)) << std::hex << l;
    PagingRestorePageAccess(page, info);
    EXPECT_TRUE(writable(L));
    EXPECT_FALSE(writable(L + 0x1000)) << "without D the next write must still fault";
    EXPECT_FALSE(writable(L + 0x2000)) << "the guest's own read-only entry";

    auto leaf = [&](u64 l) {
        Plat::MmuWalk w = ShadowWalk(l);
        return w.location[w.levels - 1];
    };
    auto setAccessed = [&](u64 l, bool on) {
        volatile u64* pte = leaf(l);
        *pte = on ? *pte | A : *pte & ~A;
    };
    setAccessed(L, true);
    setAccessed(L + 0x1000, false);
    setAccessed(L + 0x2000, true);
    info->uFlags |= PHY_PAGE_ACCESSED;
    PagingCacheLockAcquire("test");
    EXPECT_EQ(PagingCacheTestAndClearAccessed(page), 3u) << "two accessed mappings and the harvested flag";
    EXPECT_EQ(PagingCacheTestAndClearAccessed(page), 0u);
    PagingCacheLockRelease("test");
    for (u64 l : linear)
        EXPECT_EQ(*leaf(l) & A, 0u);
    EXPECT_FALSE(info->uFlags & PHY_PAGE_ACCESSED);
}

// The page pool runs low while faults fill the shadow tables: a fill's
// allocations only queue the collector, so no table is freed inside a fill;
// the collector runs at the next DPC point, frees tables no VCPU stands in,
// and the faults after it fill again.
TEST_F(ShadowCases, ReclaimBetweenFaultsFreesTablesTheFaultsRefill)
{
    StartShadow();
    u64 root = NewGuestPage();
    std::vector<u64> linear, frames;
    for (u64 i = 0; i < 48; i++) {
        u64 l = (1ull << 39) | (i % 3) << 30 | (i % 16) << 21 | (i * 7 % 512) << 12;
        u64 pdpt = ReadGuest(root + 8, 8) & ~0xFFFull;
        if (!pdpt) {
            pdpt = NewGuestPage();
            WriteGuest(root + 8, pdpt | P | RW | US, 8);
        }
        u64 pde = pdpt + ((l >> 30) & 511) * 8;
        u64 pd = ReadGuest(pde, 8) & ~0xFFFull;
        if (!pd) {
            pd = NewGuestPage();
            WriteGuest(pde, pd | P | RW | US, 8);
        }
        u64 pte = pd + ((l >> 21) & 511) * 8;
        u64 pt = ReadGuest(pte, 8) & ~0xFFFull;
        if (!pt) {
            pt = NewGuestPage();
            WriteGuest(pte, pt | P | RW | US, 8);
        }
        u64 frame = NewGuestPage();
        WriteGuest(pt + ((l >> 12) & 511) * 8, frame | P | RW | US | A | D, 8);
        linear.push_back(l);
        frames.push_back(frame);
    }
    LongMode(root);
    // Keep the general pool just under its low-water mark.
    std::vector<void*> held;
    while (DMM.uFreeCount[DMM_POOL_GENERAL] > 90)
        held.push_back(DmmAllocPage(DMM_POOL_GENERAL));
    ShadowTable* shadowRoot = Root();
    const u32* live = MonState.PagingCache.auLiveTables;
    for (u64 l : linear) {
        SCOPED_TRACE(testing::Message() << std::hex << l);
        const u32 before[3] = {live[1], live[2], live[3]};
        ASSERT_EQ(Fault(l, PF_ACCESS_WRITE), PF_RESULT_SUCCESSFUL);
        EXPECT_TRUE(VcpuExecFlags[0].uAsyncWork & VCPU_ASYNC_DPC) << "the collector waits for the DPC point";
        for (u32 level = 1; level <= 3; level++)
            EXPECT_GE(live[level], before[level - 1]) << "nothing freed inside the fill, level " << level;
        Plat::MmuWalk w = ShadowWalk(l);
        ASSERT_TRUE(w.present);
        EXPECT_TRUE(w.rights & Plat::MMU_WRITABLE);
        DpcProcessQueue();
    }
    EXPECT_LT(MonState.PagingCache.auLiveTables[1], 48u) << "reclaim did run";
    EXPECT_EQ(Root(), shadowRoot);
    EXPECT_FALSE(shadowRoot->uFlags & SHADOW_DEAD) << "the root the VCPU stands in stays";
    for (size_t i = 0; i < linear.size(); i++) {
        SCOPED_TRACE(testing::Message() << std::hex << linear[i]);
        ASSERT_EQ(Access(linear[i], PF_ACCESS_WRITE), PF_RESULT_WAS_MAPPED) << "allowed, refilled where need be";
        EXPECT_EQ(ShadowWalk(linear[i]).page, HostPage((u32)(frames[i] >> 12)));
        DpcProcessQueue();
    }
    for (void* p : held)
        DmmFreePage(p);
}

} // namespace
