// Invalidation of shadow entries by linear address: the guest's INVLPG,
// range invalidation of a root, the scheme-2 drop of sibling shadow tables
// of one guest table page, and the freeing of the shadow tables of a guest
// page that paravirtual MMU calls ask for.
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/Paging.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Re/ReCodePage.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "Core/Locks.h"

#define MON_SOURCE_FILE "Core\\PagingCache"

namespace Mon {

namespace {

PagingCacheState& Pc() { return MonState.PagingCache; }

bool NestedPaging(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_NESTED_PAGING) != 0; }

// One comparison covers the four levels, which relies on their key values being consecutive.
bool IsShadowOwner(u32 key) { return key >= IOMEM_TYPE_PAGINGELEM_LEVEL1 && key <= IOMEM_TYPE_PAGINGELEM_LEVEL4; }

u32 IndexOf(const ShadowTable* t, u64 linear)
{
    const GuestPagingModeLevel& l = t->pMode->Levels[t->uLevel];
    return (u32)((linear >> l.uShift) & l.uIndexMask);
}

// Bytes one entry of the table maps.
u64 EntrySpan(const ShadowTable* t) { return t->uLevel == 1 ? PAGE_SIZE : t->pMode->Levels[t->uLevel - 1].uSpan; }

// Drops up to count pages from linear on and returns how many this table accounted for, which is
// fewer when the range runs past its end. A leaf of 512 entries entered at index 510 with count 5
// returns 2, and the parent goes on at its next entry with 3 left.
u32 InvalidateRangeIn(ShadowTable* t, u64 linear, u64 count)
{
    const GuestPagingModeLevel& level = t->pMode->Levels[t->uLevel];
    u32 index = IndexOf(t, linear);
    if (t->uLevel == 1) {
        u64 left = level.uIndexMask + 1 - index;
        u32 n = (u32)(count < left ? count : left);
        for (u32 i = index; i < index + n; i++)
            if (ShadowEntry* e = ShadowTableEntryAt(t, i))
                ShadowEntryDrop(e);
        return n;
    }
    u64 span = EntrySpan(t);
    u64 covered = 0, running = linear;
    while (covered < count && index <= level.uIndexMask) {
        // The index counted up must match the one the running address gives, which holds as long
        // as each step ends on an entry's boundary. The lock is released before the abort.
        u32 recomputed = IndexOf(t, running);
        if (recomputed != index) {
            PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(3620));
            MON_ABORT("PANIC@39.14 (%p, %p, %u, %u", (void*)linear, (void*)running, index, recomputed);
        }
        u64 remaining = count - covered, here;
        if (ShadowEntry* e = ShadowTableEntryAt(t, index)) {
            // The child is emptied while the entry still points to it. The entry is then dropped
            // even if the range covers only part of its span.
            here = InvalidateRangeIn(e->pChild, running, remaining);
            ShadowEntryDrop(e);
        } else {
            // An empty entry covers the rest of its span.
            u64 rest = (span - (running & (span - 1))) >> PAGE_SHIFT;
            // With a 2 MB span and an address 3 pages into it, the rest is 509 pages, or fewer if
            // the range ends sooner.
            here = remaining < rest ? remaining : rest;
        }
        covered += here;
        running += here << PAGE_SHIFT;
        index++;
    }
    return (u32)covered;
}

} // namespace

// Drops the same index from the other shadow tables of this guest table page, but only from those
// marked dirty. The table passed in is left to the caller.
void ShadowTableDropSiblingEntries(ShadowTable* t, u32 index)
{
    if (t->uFlags & SHADOW_NO_HANDLER)
        return;
    u32 page = (u32)(t->uGuestAddr >> PAGE_SHIFT);
    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange)
        return;
    PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
    // Keeps the page's handler list steady while it is walked.
    RWLockReadLock(&range->Lock);
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
        PhyPageHandler* h = PhyHandlerOf(l);
        auto* other = (ShadowTable*)(uptr)h->OwnerData[0];
        // The owner key is tested first: the pointer may be used as a shadow table only under a
        // paging-element key.
        if (!IsShadowOwner(h->uKey & PHY_HANDLER_OWNER_MASK) || !other || other == t || !(other->uFlags & SHADOW_DIRTY))
            continue;
        if (ShadowEntry* e = ShadowTableEntryAt(other, index))
            ShadowEntryDrop(e);
    }
    RWLockReadUnlock(&range->Lock);
}

void PagingCacheInvlpg(u64 linear)
{
    u32 vcpu = GetCurrentVcpuNumber();
    // Flushed ahead of the nested-paging exit, because this translation cache is used in that mode
    // too.
    LinPhysCacheFlush(vcpu);
    if (NestedPaging(vcpu))
        return;
    ReFlushLinearPage(linear);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(3480));
    bool scheme2 = Pc().uInvlpgScheme == 2;
    bool singlePage = false;
    ShadowTable* t = Pc().Vcpu[vcpu].pCurrentRoot;
    while (t) {
        u32 index = IndexOf(t, linear);
        ShadowEntry* e = ShadowTableEntryAt(t, index);
        if (!e)
            break;
        // Read before the drop below, which empties the entry the walk would continue from.
        ShadowTable* child = t->uLevel > 1 ? e->pChild : nullptr;
        // A leaf entry is dropped in any case, a directory entry only if the guest wrote its
        // table; entries of clean directories stay and the walk goes on beneath them.
        if (t->uLevel == 1 || (t->uFlags & SHADOW_DIRTY)) {
            ShadowEntryDrop(e);
            if (scheme2)
                ShadowTableDropSiblingEntries(t, index);
            if (t->uLevel == 1 && !(t->uFlags & SHADOW_LARGE))
                singlePage = true;
        }
        t = child;
    }
    // One page is enough only when an ordinary leaf entry was dropped. A walk that ended early, or
    // a leaf in a large page's table, takes the full local flush.
    if (singlePage) {
        if (GuestTlbFlushOps && GuestTlbFlushOps->FlushPage)
            GuestTlbFlushOps->FlushPage(linear);
        HwInvlpg(linear);
    } else {
        PagingFlushLocalTlbs();
    }
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(3560));
}

u32 PagingCacheInvalidateRange(ShadowTable* root, u64 linear, u32 count)
{
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(3600));
    // The guest chooses the range: what runs past the root's span is not
    // the root's to invalidate.
    u64 span = root->pMode->Levels[root->uLevel].uSpan;
    // Pages left up to the root's end, for a span that is a power of two: with 4 GB and address
    // 0xFFFFE000 that is 2, so a count of 10 is cut to 2.
    u64 inside = (span - (linear & (span - 1))) >> PAGE_SHIFT;
    u32 covered = InvalidateRangeIn(root, linear, count < inside ? count : inside);
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(3660));
    return covered;
}

// Frees the page's shadow tables that were built under the current VCPU's mode key and leaves
// those of other modes. The caller must hold the cache lock, which the abort path releases.
void PagingSyncPageMappings(u32 page)
{
    u32 key = PagingGetModeKey(GetCurrentVcpuNumber());
    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange)
        return;
    PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
    for (PhyHandlerLink *l = PhyHandlerFirst(info), *next; l; l = next) {
        // Fetched first, because freeing the table can take its handler off this list.
        next = PhyHandlerNext(l);
        PhyPageHandler* h = PhyHandlerOf(l);
        if (!IsShadowOwner(h->uKey & PHY_HANDLER_OWNER_MASK) || h->uSubKey != key)
            continue;
        auto* t = (ShadowTable*)(uptr)h->OwnerData[0];
        if (!t) {
            PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(3700));
            MON_ABORT("PANIC@39.11");
        }
        ShadowTableFree(t);
    }
}

u32 GuestPagingWritePte(u64 physical, u64 value)
{
    // With 4-byte entries only the low half of the value is written, which comes first in memory
    // on x86.
    u32 size = MonState.PagingCache.Vcpu[GetCurrentVcpuNumber()].pModeInfo->uEntrySize;
    return PhyMemWrite(physical, size, &value);
}

} // namespace Mon
