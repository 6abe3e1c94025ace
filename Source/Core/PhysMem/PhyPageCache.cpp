// The per-VCPU page cache. Each VCPU owns a fixed share of the window's
// slots, a hash of the guest pages they map and an LRU list of them; only
// the owner touches these, so a hit takes no lock. The parent link that
// ties an element to its range is shared with range code on every VCPU and
// changes only under the range's element-list lock.
#include "Core/PhysMem/PhyPageCache.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/MonStateShare.h"
#include "Hw.h"

#define MON_SOURCE_FILE "Core\\PhyPageCache"

namespace Mon {

namespace {

constexpr u32 BUCKET_MASK = PHY_CACHE_BUCKETS - 1;
constexpr u32 ACCESS_READ = 2;
constexpr u32 ACCESS_WRITE = 6;

PhyPageCacheVcpu g_PhyPageCache[MAX_VCPUS];
PhyCacheElement g_PhyCacheElements[PHY_CACHE_MAX_SLOTS];
// Bit v: VCPU v flushes its cache before its next guest entry.
volatile u32 g_PhyCacheFlushRequests;
// Each VCPU's element of its last mapping: the next access most often
// falls into the same page. Checked like any kept element before use.
const PhyCacheElement* g_PhyCacheLast[MAX_VCPUS];

PhyCacheElement* ElementOfHash(ListLink* l) { return LIST_ELEMENT(l, PhyCacheElement, HashLink); }
PhyCacheElement* ElementOfLru(ListLink* l) { return LIST_ELEMENT(l, PhyCacheElement, LruLink); }

u64 SlotOffset(u32 slot) { return (u64)(uptr)PhyPageCacheSlotAddress(slot) - MonBase(); }

void MoveToLruTail(PhyPageCacheVcpu* pc, PhyCacheElement* e)
{
    ListRemove(&e->LruLink);
    ListInsertTail(&pc->Lru, &e->LruLink);
}

// Takes the element away from its parent range, if it still has one:
// harvests the slot's accessed and dirty bits into the old page's record
// and drops the swap-page lock the mapping held.
void DetachFromParent(PhyCacheElement* e)
{
    PhyMemRange* old = PhyPageCacheElementParent(e);
    if (!old)
        return;
    SpinLockAcquire(&old->PhyCacheElementsListLock,
                    "&pOldParentRange->PhyCacheElementsListLock @ Core\\PhyPageCache:91");
    if (!PhyPageCacheElementParent(e)) {
        SpinLockRelease(&old->PhyCacheElementsListLock,
                        "&pOldParentRange->PhyCacheElementsListLock @ Core\\PhyPageCache:94");
        return;
    }
    __atomic_store_n(&e->pParent, nullptr, __ATOMIC_RELEASE);
    u32 page = (u32)e->iPage;
    volatile u64* pte = MadGetPte(MonLayout.pMonitorMad, SlotOffset(e->uSlot));
    u32 dirty = MonPteTestAndClearDirty(pte);
    u32 accessed = MonPteTestAndClearAccessed(pte);
    if (PhyPageInfo* info = PhyRangePageInfo(old, page)) {
        if (dirty) {
            PhyMemMarkPageWritten(page, old, info);
            AtomicOr32(&info->uFlags, PHY_PAGE_DIRTY);
        }
        if (accessed)
            AtomicOr32(&info->uFlags, PHY_PAGE_ACCESSED);
    }
    u32 swap = PhyMemGetSwapIdx(page, old);
    if (swap != PHY_NO_PAGE)
        PpUnlockSwapPage(swap, dirty ? PP_UNLOCK_DIRTY : 0);
    ListRemove(&e->RangeLink);
    SpinLockRelease(&old->PhyCacheElementsListLock,
                    "&pOldParentRange->PhyCacheElementsListLock @ Core\\PhyPageCache:115");
}

// Links the element to the range; false when the range was removed since
// the caller found it.
bool AttachToParent(PhyCacheElement* e, PhyMemRange* range)
{
    SpinLockAcquire(&range->PhyCacheElementsListLock,
                    "&pPhyMemRange->PhyCacheElementsListLock @ Core\\PhyPageCache:189");
    bool open = !ListIsPoisoned(&range->PhyCacheElements);
    if (open) {
        ListInsertHead(&range->PhyCacheElements, &e->RangeLink);
        __atomic_store_n(&e->pParent, range, __ATOMIC_RELEASE);
    }
    SpinLockRelease(&range->PhyCacheElementsListLock,
                    "&pPhyMemRange->PhyCacheElementsListLock @ Core\\PhyPageCache:192");
    return open;
}

void UnlockSwapOf(u32 page, PhyMemRange* range)
{
    u32 swap = PhyMemGetSwapIdx(page, range);
    if (swap != PHY_NO_PAGE)
        PpUnlockSwapPage(swap, 0);
}

u32 SlotsPerVcpu() { return PhyPageCacheWindowPages() / MonState.SmpData.uVcpuCount; }

} // namespace

u32 PhyPageCacheWindowPages()
{
    u32 n = MonState.SmpData.uVcpuCount;
    return n <= 1 ? 256 : n == 2 ? 512 : 1024;
}

void PhyPageCacheInit()
{
    u32 vcpus = MonState.SmpData.uVcpuCount;
    for (const PhyCacheElement*& last : g_PhyCacheLast)
        last = nullptr;
    if (vcpus == 0)
        return;
    u32 share = SlotsPerVcpu();
    for (u32 v = 0; v < vcpus; v++) {
        PhyPageCacheVcpu* pc = &g_PhyPageCache[v];
        ListInit(&pc->Lru);
        for (ListLink& b : pc->Buckets)
            ListInit(&b);
        for (u32 slot = v * share; slot < (v + 1) * share; slot++) {
            PhyCacheElement* e = &g_PhyCacheElements[slot];
            e->uSlot = slot;
            e->iPage = -1;
            e->pParent = nullptr;
            ListInit(&e->HashLink);
            ListInit(&e->RangeLink);
            ListInsertTail(&pc->Lru, &e->LruLink);
        }
    }
    g_PhyCacheFlushRequests = 0;
}

namespace {

PhyCacheElement* FindElement(PhyPageCacheVcpu* pc, u32 page)
{
    ListLink* bucket = &pc->Buckets[page & BUCKET_MASK];
    for (ListLink* l = bucket->pNext; l != bucket; l = l->pNext)
        if (ElementOfHash(l)->iPage == (i32)page)
            return ElementOfHash(l);
    return nullptr;
}

} // namespace

const PhyCacheElement* PhyPageCacheElementOn(u32 vcpu, u32 page)
{
    PhyPageCacheVcpu* pc = &g_PhyPageCache[vcpu];
    PhyCacheElement* found = FindElement(pc, page);
    if (!found || !PhyPageCacheElementParent(found))
        return nullptr;
    MoveToLruTail(pc, found);
    return found;
}

void* PhyPageCacheMapPage(u32 page, int write)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (const PhyCacheElement* last = g_PhyCacheLast[vcpu])
        if (void* map = PhyPageCacheElementMap(last, page))
            return map;
    PhyPageCacheVcpu* pc = &g_PhyPageCache[vcpu];
    ListLink* bucket = &pc->Buckets[page & BUCKET_MASK];
    PhyCacheElement* found = FindElement(pc, page);
    if (found && PhyPageCacheElementParent(found)) {
        MoveToLruTail(pc, found);
        g_PhyCacheLast[vcpu] = found;
        return PhyPageCacheSlotAddress(found->uSlot);
    }

    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange)
        MON_ABORT("PANIC@38.112(%x)", page);
    u64 host = PhyMemRangeGetHostPage(range, page, 0, write ? ACCESS_WRITE : ACCESS_READ);
    if (host == PHY_NO_HOST_PAGE)
        return nullptr;
    // A frame the monitor's page tables cannot hold would leave the slot
    // on its previous page.
    if (host >= MON_PTE_FRAME_LIMIT) {
        OutputToLog(0, "[PhyPageCacheMapPage] host page %#llx of page %#x does not fit a page-table entry",
                    (unsigned long long)host, page);
        UnlockSwapOf(page, range);
        return nullptr;
    }

    PhyCacheElement* e = found ? found : ElementOfLru(pc->Lru.pNext);
    MoveToLruTail(pc, e);
    if (e->iPage != -1) {
        DetachFromParent(e);
        ListRemove(&e->HashLink);
        e->iPage = -1;
    }
    if (!AttachToParent(e, range)) {
        UnlockSwapOf(page, range);
        return nullptr;
    }
    ListInsertHead(bucket, &e->HashLink);
    e->iPage = (i32)page;

    MadMapPages(MonLayout.pMonitorMad, SlotOffset(e->uSlot), &host, 1, MAD_MAP_WRITABLE);
    // No other processor uses this VCPU's slots.
    HwInvlpg((u64)(uptr)PhyPageCacheSlotAddress(e->uSlot));
    g_PhyCacheLast[vcpu] = e;
    return PhyPageCacheSlotAddress(e->uSlot);
}

void PhyPageCacheFlushVcpu(u32 vcpu)
{
    PhyPageCacheVcpu* pc = &g_PhyPageCache[vcpu];
    for (ListLink* l = pc->Lru.pNext; l != &pc->Lru; l = l->pNext) {
        PhyCacheElement* e = ElementOfLru(l);
        if (e->iPage == -1)
            continue;
        DetachFromParent(e);
        MadUnmapPages(MonLayout.pMonitorMad, SlotOffset(e->uSlot), 1);
        ListRemove(&e->HashLink);
        e->iPage = -1;
    }
}

void PhyPageCacheFlushAll()
{
    u32 self = GetCurrentVcpuNumber();
    u32 vcpus = MonState.SmpData.uVcpuCount;
    u32 all = vcpus >= 32 ? ~0u : (1u << vcpus) - 1;
    AtomicOr32(&g_PhyCacheFlushRequests, all & ~(1u << self));
    PhyPageCacheFlushVcpu(self);
}

void PhyPageCacheCheckFlushRequest()
{
    u32 bit = 1u << GetCurrentVcpuNumber();
    if (!(AtomicRead32(&g_PhyCacheFlushRequests) & bit))
        return;
    AtomicAnd32(&g_PhyCacheFlushRequests, ~bit);
    PhyPageCacheFlushVcpu(GetCurrentVcpuNumber());
}

} // namespace Mon
