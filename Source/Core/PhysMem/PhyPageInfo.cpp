// Per-page records: their lookup, the rules by which protection flags are
// raised and dropped and passed on to paging, the accessed and dirty
// harvest from monitor PTEs, and the two structures shared with the host
// (the protection bitmap and the ring of host-changed protected pages).
#include "AtomicOps.h"
#include "Core/HostLink/ByteRing.h"
#include "Diag.h"
#include "Core/Migrate.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/HostChangedPages.h"
#include "Core/MonStateShare.h"

#define MON_SOURCE_FILE "Core\\PhysicalMem"

namespace Mon {

namespace {

// Handed out for pages without a record; zeroed before every use.
PhyPageInfo g_DummyPageInfo;

PhyPageInfo* DummyPageInfo(u32 page)
{
    if (LogLevelOn(1))
        OutputToLog(1, "[GetPhyPageInfo] Out of memory 0x%x", page);
    g_DummyPageInfo = {};
    return &g_DummyPageInfo;
}

// The guest page behind a RAM swap index, told its handlers that it changed.
void ClearSwapPage(u32 swap)
{
    PhyMemRange* range = PhyMemFindSwapRange(swap);
    if (range == &OutPhyMemRange)
        MON_ABORT("PANIC@33.2");
    u32 page = range->pfnSwapToPage(range, swap - range->uSwapStart);
    PhyMemClearRange((u64)page << PAGE_SHIFT, PAGE_SIZE);
}

// The host's mark for more changed pages than its ring held: every page
// the protection bitmap marks.
void ClearEveryProtectedPage()
{
    const volatile u32* bitmap = MonState.GuestPhyMem.pProtectionBitmap;
    if (!bitmap)
        return;
    const u32 ram = PhyMemRamPages();
    for (u32 word = 0; word < (ram + 31) / 32; word++)
        for (u32 bits = AtomicRead32(&bitmap[word]); bits; bits &= bits - 1) {
            const u32 swap = word * 32 + (u32)__builtin_ctz(bits);
            if (swap < ram)
                ClearSwapPage(swap);
        }
}

} // namespace

PhyPageInfo* GetPhyPageInfoInRange(u32 page, PhyMemRange* range)
{
    PhyPageInfo* info = PhyRangePageInfo(range, page);
    return info ? info : DummyPageInfo(page);
}

PhyPageInfo* GetPhyPageInfo(u32 page) { return GetPhyPageInfoInRange(page, PhyMemFindRange(page)); }

void PhyPageRaiseFlags(u32 page, PhyPageInfo* info, u32 add)
{
    // Locked: page accesses look at the word without a lock, and the
    // accessed and dirty bits are ORed in from any VCPU.
    u32 old = AtomicOr32(&info->uFlags, add);
    u32 flags = old | add;
    if (add & PHY_PAGE_HOST_PROTECT)
        PhyMemSetProtectionBit(page, 1);
    if ((flags & PHY_PAGE_NO_ACCESS) && !(old & PHY_PAGE_NO_ACCESS))
        PagingRevokePageAccess(page, info);
    else if ((flags & PHY_PAGE_WP_MASK) && !(old & PHY_PAGE_WP_MASK))
        PagingRevokePageWrite(page, info);
}

void PhyPageDropFlags(u32 page, PhyPageInfo* info, u32 remove)
{
    u32 old = AtomicAnd32(&info->uFlags, ~remove);
    u32 flags = old & ~remove;
    if (remove & PHY_PAGE_HOST_PROTECT)
        PhyMemSetProtectionBit(page, 0);
    // Revoking access removed the mappings; nothing to restore after it.
    if (!(old & PHY_PAGE_NO_ACCESS) && (old & PHY_PAGE_WP_MASK) && !(flags & PHY_PAGE_PROTECT_MASK))
        PagingRestorePageAccess(page, info);
}

void PhyMemSetPageFlags(u32 page, u32 flags) { PhyPageRaiseFlags(page, GetPhyPageInfo(page), flags); }
void PhyMemClearPageFlags(u32 page, u32 flags) { PhyPageDropFlags(page, GetPhyPageInfo(page), flags); }

void PhyMemSetProtectionBit(u32 page, int set)
{
    u32 swap = PhyMemGetSwapIdx(page, nullptr);
    if (swap == PHY_NO_PAGE)
        return;
    u32 ram = PhyMemRamPages();
    if (swap >= ram) {
        if (swap < PhyMemSwapPages())
            MON_ABORT("PANIC@38.3");
        return;
    }
    volatile u32* bitmap = MonState.GuestPhyMem.pProtectionBitmap;
    if (!bitmap)
        return;
    volatile u32* word = &bitmap[swap / 32];
    u32 bit = 1u << (swap % 32);
    u32 old = AtomicRead32(word);
    for (;;) {
        u32 next = set ? old | bit : old & ~bit;
        if (next == old)
            return;
        u32 seen = AtomicCmpXchg32(word, old, next);
        if (seen == old)
            return;
        old = seen;
    }
}

u32 PhyMemHarvestPteBits(u32 page, volatile u64* pte)
{
    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange)
        return PHY_NO_PAGE;
    PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
    if (MonPteTestAndClearAccessed(pte))
        AtomicOr32(&info->uFlags, PHY_PAGE_ACCESSED);
    if (MonPteTestAndClearDirty(pte))
        AtomicOr32(&info->uFlags, PHY_PAGE_DIRTY);
    if (!range->pfnUnmapPage)
        return PHY_NO_PAGE;
    return range->pfnUnmapPage(range, page - range->uFirstPage, (u64*)pte);
}

u32 PhyMemMarkPageWritten(u32 page, PhyMemRange* range, PhyPageInfo* info)
{
    if (!info)
        info = GetPhyPageInfoInRange(page, range);
    if (!(PhyPageFlags(info) & PHY_PAGE_MIGRATE_TRACK))
        return 0;
    return MigrateUnprotectPage(page, range);
}

void PhyMemProcessClearPageQueue()
{
    if (GetCurrentVcpuNumber() != 0)
        MON_ABORT("PANIC@33.4");
    ByteRing* ring = MonState.GuestPhyMem.pDirtyProtectedRing;
    if (!ring)
        return;
    for (;;) {
        LoadFence();
        if (((ring->uCommittedPos - ring->uReadPos) & ring->uPosMask) == 0)
            return;
        u8* data;
        u32 span = ByteRingPeek(ring, &data);
        if (span % 4)
            MON_ABORT("PANIC@33.1");
        for (u32 k = 0; k < span; k += 4) {
            u32 swap = *(const u32*)(data + k);
            StoreFence();
            ring->uReadPos = (ring->uReadPos + 4) & ring->uPosMask;
            // The host looks at the ring after its bytes landed: an entry it
            // saw unread is taken here, and the pages are read after that.
            FullFence();
            if (swap == PHY_DIRTY_PROTECTED_ALL) {
                ClearEveryProtectedPage();
                continue;
            }
            ClearSwapPage(swap);
        }
    }
}

} // namespace Mon
