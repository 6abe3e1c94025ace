// Swap-backed video ranges and the reverse maps of video swap pages. Video
// memory lives in the swap pages R to R+E-1; the legacy window and the
// video BAR map it, the BAR through the video device's index map, so one
// video page may back several guest pages. Each video swap page has a head
// that holds one mapping inline and moves to a list of nodes when a second
// one comes. Guest RAM needs no reverse map: the swap table finds its range.
//
// SwapRmapsLock guards every head and node; it comes after PagingCacheLock
// and before the range locks that the enumeration's callbacks may take.
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Pool/Dmm.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Pool/Lookaside.h"
#include "Core/PhysMem/VideoPages.h"

#define MON_SOURCE_FILE "Core\\PhysicalMem"

namespace Mon {

namespace {

constexpr u32 VIDEO_PAGE_FLAGS = 0x100;
constexpr u32 VIDEO_WINDOW_CLEAN_FLAG = 0x40;

SpinLock* RmapsLock() { return &MonState.GuestPhyMem.SwapRmapsLock; }
const VideoPageMaps& Video() { return g_VideoPageMaps; }
u32 ExtraPages() { return MonState.Param.uGuestMem2Pages; }

bool IndexMapped(const PhyMemRange* r) { return r->uType == PHY_MEM_TYPE_VIDEO; }

// The swap index behind page offset j of a swap-backed range, as a u64 so
// that a wild index map entry cannot wrap into a valid index.
u64 VideoSwapOf(const PhyMemRange* r, u32 j)
{
    if (!IndexMapped(r))
        return (u64)j + r->uSwapStart;
    if (j >= VIDEO_MAX_PAGES)
        return ~0ull;
    return (u64)Video().aVesaBarPages[j] + r->uSwapStart;
}

bool IsVideoSwap(u64 swap) { return swap >= PhyMemRamPages() && swap < PhyMemSwapPages(); }

// Marks the video page of a video swap index in the video device's bitmap.
void MarkVideoDirty(u64 swap)
{
    volatile u32* bitmap = *Video().ppDirtyPages;
    u64 page = swap - PhyMemRamPages();
    if (!bitmap || !IsVideoSwap(swap) || page >= VIDEO_MAX_PAGES)
        return;
    AtomicOr32(&bitmap[page / 32], 1u << (page % 32));
}

// The PTE-table entry of page offset j, or null beyond the table.
volatile u32* PteSlot(const PhyMemRange* r, u32 j)
{
    u64 at = (u64)j + r->uSwapStart;
    u32 ram = PhyMemRamPages();
    if (at < ram || at - ram >= VIDEO_MAX_PAGES)
        return nullptr;
    return &Video().aPteLinAddr[at - ram];
}

void CheckRmapsLocked(u32 line)
{
    if (SpinLocksActive() && SpinLockValue(RmapsLock()) > 0)
        MON_ABORT_AT(line, "");
}

PhyMemSwapRmap* Head(u32 i) { return &MonState.GuestPhyMem.pSwapRmaps[i]; }
bool HeadListEmpty(const PhyMemSwapRmap* h) { return h->pNext == h; }

void NodeInsertTail(PhyMemSwapRmap* head, PhyMemRange* range, u32 offset)
{
    auto* n = (PhyMemSwapRmap*)LookasideAlloc(&MonState.GuestPhyMem.RmapList);
    n->pRange = range;
    n->uOffset = offset;
    n->pNext = head;
    n->pPrev = head->pPrev;
    head->pPrev->pNext = n;
    head->pPrev = n;
}

void NodeRemove(PhyMemSwapRmap* n)
{
    n->pPrev->pNext = n->pNext;
    n->pNext->pPrev = n->pPrev;
    n->pNext = (PhyMemSwapRmap*)LIST_POISON_NEXT;
    n->pPrev = (PhyMemSwapRmap*)LIST_POISON_PREV;
    LookasideFree(n);
}

// Head index of a video swap index; beyond the extra pages is fatal.
u32 HeadIndex(u64 swap, const char* releaseSite)
{
    u64 i = swap - PhyMemRamPages();
    if (i >= ExtraPages()) {
        SpinLockRelease(RmapsLock(), releaseSite);
        MON_ABORT("PANIC@41.100 (0x%X, 0x%X)", (u32)i, ExtraPages());
    }
    return (u32)i;
}

void AddLocked(PhyMemRange* range, u32 j, u64 swap)
{
    PhyMemSwapRmap* head = Head(HeadIndex(swap, "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2748"));
    if (HeadListEmpty(head) && !head->pRange) {
        head->pRange = range;
        head->uOffset = j;
        return;
    }
    if (HeadListEmpty(head)) {
        NodeInsertTail(head, head->pRange, head->uOffset);
        head->pRange = nullptr;
    }
    NodeInsertTail(head, range, j);
}

} // namespace

PhyMemRange* PhyMemCreateSwapBackedRange(u32 firstPage, u32 count, u32 type, u32 swapStart)
{
    auto* records = (PhyPageInfo*)g_MonBufPtrs.pPhyPageInfo;
    PhyPageInfo* array = records ? records + (type == PHY_MEM_TYPE_VIDEO ? swapStart : firstPage) : nullptr;
    u32 flags = VIDEO_PAGE_FLAGS | (*Video().pbWindowNotDirty ? VIDEO_WINDOW_CLEAN_FLAG : 0);
    PhyMemRange* r = PhyMemCreateGuestPhyPagesRangeEx(firstPage, count, type, swapStart, array,
                                                      SwapBackedRangeMapPageCb, SwapBackedRangeUnmapPageCb, flags);
    r->pfnRemove = PhyMemRemoveSwapRmaps;
    SpinLockAcquire(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:971");
    for (u32 j = 0; j < count; j++) {
        u64 swap = VideoSwapOf(r, j);
        if (swap >= PhyMemRamPages())
            AddLocked(r, j, swap);
    }
    SpinLockRelease(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:974");
    if (IndexMapped(r)) {
        r->pfnPageToSwap = PhyMemIndexMapPageToSwap;
        r->pfnSwapToPage = PhyMemIndexMapSwapToPage;
    }
    return r;
}

void PhyMemAddSwapRmap(PhyMemRange* range, u32 offset, u32 swap)
{
    if (swap < PhyMemRamPages())
        return;
    CheckRmapsLocked(2743);
    AddLocked(range, offset, swap);
}

void PhyMemDelSwapRmap(PhyMemRange* range, u32 offset)
{
    if (!range) {
        SpinLockRelease(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2822");
        MON_ABORT("PANIC@41.101(%x,%s)", offset, "Invalid range");
    }
    u32 swap = range->pfnPageToSwap(range, offset);
    if (swap < PhyMemRamPages())
        return;
    CheckRmapsLocked(2787);
    PhyMemSwapRmap* head = Head(HeadIndex(swap, "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2792"));
    for (PhyMemSwapRmap* n = head->pNext; n != head; n = n->pNext) {
        if (n->pRange == range && n->uOffset == offset) {
            NodeRemove(n);
            return;
        }
    }
    if (head->pRange == range && head->uOffset == offset) {
        head->pRange = nullptr;
        head->uOffset = 0;
        return;
    }
    SpinLockRelease(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2822");
    PhyRangeText t(range);
    MON_ABORT("PANIC@41.101(%x,%s)", offset, t.text);
}

void PhyMemRemoveSwapRmaps(PhyMemRange* range)
{
    SpinLockAcquire(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:961");
    for (u32 j = 0; j <= range->uLastPage - range->uFirstPage; j++)
        PhyMemDelSwapRmap(range, j);
    SpinLockRelease(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:964");
}

u32 PhyMemForEachSwapMapping(u32 swap, PhyMemSwapMappingFn callback, void* user)
{
    u32 ram = PhyMemRamPages();
    if (swap < ram) {
        PhyMemRange* range = PhyMemFindSwapRange(swap);
        if (range == &OutPhyMemRange)
            return 0;
        return callback(range, range->pfnSwapToPage(range, swap - range->uSwapStart), user);
    }
    u32 extra = ExtraPages();
    if (swap - ram >= extra)
        MON_ABORT("PANIC@41.102 %u, %u", swap - ram, extra);
    PhyMemSwapRmap* head = Head(swap - ram);
    u32 result = 0;
    SpinLockAcquire(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2849");
    if (HeadListEmpty(head)) {
        if (head->pRange)
            result = callback(head->pRange, head->uOffset + head->pRange->uFirstPage, user);
        SpinLockRelease(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2857");
        return result;
    }
    for (PhyMemSwapRmap* n = head->pNext; n != head; n = n->pNext)
        result = callback(n->pRange, n->uOffset + n->pRange->uFirstPage, user);
    SpinLockRelease(RmapsLock(), "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2866");
    return result;
}

u32 PhyMemIndexMapPageToSwap(PhyMemRange* range, u32 offset)
{
    u64 swap = VideoSwapOf(range, offset);
    return swap > 0xFFFFFFFFull ? PHY_NO_PAGE : (u32)swap;
}

u32 PhyMemIndexMapSwapToPage(PhyMemRange* range, u32 swapOffset)
{
    if (!IndexMapped(range))
        return swapOffset + range->uFirstPage;
    u32 pages = range->uLastPage - range->uFirstPage + 1;
    if (pages > VIDEO_MAX_PAGES)
        pages = VIDEO_MAX_PAGES;
    for (u32 k = pages; k-- > 0;)
        if (Video().aVesaBarPages[k] == swapOffset)
            return k + range->uFirstPage;
    return PHY_NO_PAGE;
}

u64 SwapBackedRangeMapPageCb(PhyMemRange* range, u32 offset, u64 mode, u32 access)
{
    // The index map may name any page: nothing is marked or locked for a
    // swap index outside video memory.
    u64 swap = VideoSwapOf(range, offset);
    if (swap >= PhyMemSwapPages())
        return PHY_NO_HOST_PAGE;
    PhyPageInfo* info = PhyRangePageInfo(range, range->uFirstPage + offset);
    // The mapping being made becomes the page's only one.
    if (info && info->uMapChain)
        PagingDropPageMappings(info);
    if (mode) {
        if (volatile u32* slot = PteSlot(range, offset))
            AtomicWrite32(slot, (u32)(mode - DMM.uPoolStart));
    } else if (IndexMapped(range) || !*Video().pbWindowNotDirty) {
        MarkVideoDirty(swap);
    }
    return PpLockSwapPageForAccess((u32)swap, access);
}

u32 SwapBackedRangeUnmapPageCb(PhyMemRange* range, u32 offset, u64* pte)
{
    PhyPageInfo* info = PhyRangePageInfo(range, range->uFirstPage + offset);
    bool dirty = MonPteTestAndClearDirty(pte) != 0;
    if (dirty || (info && (PhyPageFlags(info) & PHY_PAGE_DIRTY)))
        MarkVideoDirty(VideoSwapOf(range, offset));
    if (volatile u32* slot = PteSlot(range, offset)) {
        SpinLock* lock = Video().pPteLinAddrLock;
        SpinLockAcquire(lock, "&MonState.Emulate.VideoState.PteLinAddrSpinlock @ Core\\PhysicalMem:1082");
        AtomicWrite32(slot, VIDEO_NO_PTE);
        SpinLockRelease(lock, "&MonState.Emulate.VideoState.PteLinAddrSpinlock @ Core\\PhysicalMem:1084");
    }
    return 0;
}

} // namespace Mon
