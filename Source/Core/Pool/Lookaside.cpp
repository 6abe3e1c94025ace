/*
 * Caches objects of one size per list, cut from pages of the page pool. Each page carries its own
 * header, a map byte per slot and an LRU link, so an object's address alone leads to its page and
 * list. Allocation takes a slot from a partial page or adds a page; freeing the last object gives
 * the page back. Eviction walks pages from the LRU head and has the list's callback free their
 * objects. LA_list_lock guards the chain of lists, and each list's own lock guards its pages.
 */
#include "Core/Pool/Lookaside.h"
#include "Diag.h"
#include "Dbg/MemDump.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Std\\Lookaside"

namespace Mon {

SpinLock LA_list_lock = SPINLOCK_INITIALIZER;

namespace {

// Head of the chain that LookasideReclaimAll walks, linked through pNext.
Lookaside* g_pLookasideLists;

// Under LA_list_lock.
void UnchainList(Lookaside* list)
{
    // Walking the links rather than the lists lets the head be unlinked like any other entry. A
    // list that is not chained changes nothing.
    for (Lookaside** p = &g_pLookasideLists; *p; p = &(*p)->pNext) {
        if (*p == list) {
            *p = list->pNext;
            return;
        }
    }
}

constexpr u32 LA_MAP_OFFSET = 48;
constexpr u32 LA_LRU_OFFSET = 4080;
// Between the header and the LRU link lie 4032 bytes. The largest slot, 4030, still fits there
// with its map byte.
constexpr u32 LA_SLOT_LIMIT = 4031;
constexpr u8 LA_SLOT_END = 0xFF;
// A map byte holds this mark while its slot is in use, otherwise the index of the next free slot
// or LA_SLOT_END. Slots of at least 15 bytes allow at most 252 per page, so indices stay clear of
// both marks.
constexpr u8 LA_SLOT_USED = 0xFE;

// The header at the start of every list page; the slot map follows at 48
// and the LRU link sits in the last 16 bytes.
struct LookasidePage {
    // Start of the page's free-slot chain, LA_SLOT_END when the page is full.
    u8 uFirstFree;
    u8 uUsed;
    // While this is not zero the page is off the LRU list, so eviction cannot find it.
    u8 uPins;
    u8 _rsv[5];
    Lookaside* pOwner;
    u8* pSlot0;
    u8* pMap;
    ListLink Link;           // partial or full list
};
static_assert(sizeof(LookasidePage) == LA_MAP_OFFSET, "the slot map follows the page header");

u32 RoundUp(u32 x, u32 align) { return (x + align - 1) / align * align; }

// Pool pages are 4 KB aligned and slots do not cross pages, so clearing the low 12 bits gives the
// header.
LookasidePage* PageOf(const void* object) { return (LookasidePage*)((uptr)object & ~(uptr)(PAGE_SIZE - 1)); }
ListLink* LruLinkOf(LookasidePage* page) { return (ListLink*)((u8*)page + LA_LRU_OFFSET); }
LookasidePage* PageOfLru(ListLink* link) { return (LookasidePage*)((u8*)link - LA_LRU_OFFSET); }
u8* SlotOf(const Lookaside* list, LookasidePage* page, u32 i) { return page->pSlot0 + i * list->uSlotSize; }

// Runs with the list lock held; the pool's lock is taken inside it.
LookasidePage* LookasideAddPage(Lookaside* list)
{
    auto* page = (LookasidePage*)DmmAllocPage(list->uPool);
    page->uUsed = 0;
    page->uPins = 0;
    page->pOwner = list;
    page->pSlot0 = (u8*)page + list->uHeaderSize;
    page->pMap = (u8*)page + list->uMapOffset;
    // The pool hands out pages with a different fill, and LookasideCheckFreeSlot would abort on
    // that.
    memset(page->pSlot0, LOOKASIDE_FREE_FILL, list->uUsableBytes);
    // Chains the slots in order, 0 to 1 to 2, with the last marked as the end.
    for (u32 i = 0; i + 1 < list->uObjsPerPage; i++)
        page->pMap[i] = (u8)(i + 1);
    page->pMap[list->uObjsPerPage - 1] = LA_SLOT_END;
    page->uFirstFree = 0;
    ListInsertTail(&list->LruPages, LruLinkOf(page));
    list->uPageCount++;
    ListInsertHead(&list->PartialPages, &page->Link);
    return page;
}

// The first byte of the slot that no longer holds the free fill: a write
// after free. Dumps around it and aborts.
void LookasideCheckFreeSlot(const Lookaside* list, LookasidePage* page, u8* slot)
{
    for (u32 k = 0; k < list->uSlotSize; k++) {
        if (slot[k] == LOOKASIDE_FREE_FILL)
            continue;
        u8* bad = slot + k;
        // Covers a slot and a guard's width on both sides, clamped to the page.
        u32 radius = list->uSlotSize + 8u;
        uptr pageStart = (uptr)page, pageEnd = pageStart + PAGE_SIZE;
        uptr from = (uptr)bad - pageStart > radius ? (uptr)bad - radius : pageStart;
        uptr to = pageEnd - (uptr)bad > radius ? (uptr)bad + radius : pageEnd;
        DumpMonitorMemory(from, to);
        MON_ABORT("PANIC@108.12(%u, %p, %u, %x, %x )", list->uListId, bad, *bad, k, list->uSlotSize);
    }
}

struct EvictSites {
    const char* pszTake;
    const char* pszRelease;      // before the callbacks
    const char* pszRetake;
    const char* pszDone;
};

// Evicts every object of up to `pages` pages from the LRU head; the
// callbacks free the objects, and the emptied pages go back to the pool.
void LookasideEvictPages(Lookaside* list, i32 pages, bool bounded, const EvictSites& sites)
{
    SpinLockAcquire(&list->lock, sites.pszTake);
    // A bounded run takes 15% of the pages but leaves at least uPagesKept. With 40 pages and 38
    // kept, the share is 6 but only 2 go; with 6 pages the share rounds to 0. A negative result
    // means no pages.
    if (bounded && !ListIsEmpty(&list->LruPages)) {
        i32 share = (i32)(list->uPageCount * 15 / 100);
        i32 aboveFloor = (i32)list->uPageCount - (i32)list->uPagesKept;
        pages = share < aboveFloor ? share : aboveFloor;
    }
    for (i32 n = 0; n < pages && !ListIsEmpty(&list->LruPages); n++) {
        LookasidePage* page = PageOfLru(list->LruPages.pNext);
        // Tells LookasideFree to leave the emptied page to this loop, which still reads its map
        // and count after the callbacks.
        list->pReclaiming = page;
        // The callbacks free objects through LookasideFree, which takes this same lock.
        SpinLockRelease(&list->lock, sites.pszRelease);
        u32 used = page->uUsed;
        if (used == 0)
            MON_ABORT("PANIC@108.3");
        if (!list->pfnCallback)
            MON_ABORT("PANIC@108.4");
        u32 calls = 0;
        for (u32 i = 0; i < list->uObjsPerPage; i++) {
            if (page->pMap[i] != LA_SLOT_USED)
                continue;
            list->pfnCallback(SlotOf(list, page, i), 1);
            calls++;
        }
        // Each callback must be matched by one object counted at the start, so the page's other
        // objects must not come or go while the lock is dropped.
        if (calls != used)
            MON_ABORT("PANIC@108.5 objs: was %d, found %d", (i32)used, (i32)calls);
        if (page->uUsed == 0)
            DmmFreePage(page);
        SpinLockAcquire(&list->lock, sites.pszRetake);
        list->pReclaiming = nullptr;
    }
    SpinLockRelease(&list->lock, sites.pszDone);
}

} // namespace

void LookasideInit(Lookaside* list, u32 objectSize, u8 listId, LookasideEvictFn callback, u32 minObjects,
                   u32 flags, u8 pool, u32 alignment)
{
    u32 align = alignment ? alignment : 1;
    // The extra 8 bytes hold the guard that LookasideFree checks.
    u32 slot = RoundUp(objectSize + 8, align);
    if (slot < 15)
        slot = RoundUp(15, align);
    if (slot >= LA_SLOT_LIMIT)
        MON_ABORT("PANIC@108.9(%u,%u)", slot, LA_SLOT_LIMIT);

    // Each slot also costs a map byte. An object of 56 bytes with alignment 8 gives slots of 64,
    // 62 per page and a header of 112. Alignment 64 pushes the header to 128, and only 61 fit.
    u32 maxSlots = (LA_SLOT_LIMIT + 1) / (slot + 1);
    u32 header = RoundUp(LA_MAP_OFFSET + maxSlots, align);
    u32 usable = LA_LRU_OFFSET - header;
    u32 perPage = usable / slot < maxSlots ? usable / slot : maxSlots;

    list->uSlotSize = (u16)slot;
    list->uMaxSlots = (u16)maxSlots;
    list->uMapOffset = (u16)LA_MAP_OFFSET;
    list->uHeaderSize = (u16)header;
    list->uUsableBytes = (u16)usable;
    list->uObjsPerPage = (u8)perPage;
    // Rounded up to whole pages: 100 objects at 62 per page keep 2 pages.
    list->uPagesKept = minObjects ? (minObjects + perPage - 1) / perPage : 0;
    list->uFlags = (u8)(flags & LOOKASIDE_ZERO_OBJECTS);
    list->uPool = pool;
    list->uListId = listId;
    list->pfnCallback = callback;
    list->uAlignment = alignment;
    list->pReclaiming = nullptr;
    list->uPageCount = 0;
    ListInit(&list->PartialPages);
    ListInit(&list->FullPages);
    ListInit(&list->LruPages);
    SpinLockInit(&list->lock, "&pList->lock @ Std\\Lookaside:508");

    SpinLockAcquire(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:513");
    // A list set up again without a destroy is chained once: twice would
    // close the chain into a loop that reclaim walks for ever.
    UnchainList(list);
    list->pNext = g_pLookasideLists;
    g_pLookasideLists = list;
    SpinLockRelease(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:516");
}

void* LookasideAlloc(Lookaside* list)
{
    SpinLockAcquire(&list->lock, "&pList->lock @ Std\\Lookaside:605");
    LookasidePage* page;
    if (ListIsEmpty(&list->PartialPages)) {
        page = LookasideAddPage(list);
    } else {
        page = LIST_ELEMENT(list->PartialPages.pNext, LookasidePage, Link);
        // A pinned page has no place in the LRU order, so its link must not be touched.
        if (page->uPins == 0) {
            ListRemove(LruLinkOf(page));
            ListInsertTail(&list->LruPages, LruLinkOf(page));
        }
    }
    u32 i = page->uFirstFree;
    // Also catches LA_SLOT_END: a page on the partial list must have a free slot.
    if (i >= list->uObjsPerPage)
        MON_ABORT("PANIC@108.11(%u, %u, %u, %u)", list->uListId, i, list->uObjsPerPage, page->uUsed);
    page->uFirstFree = page->pMap[i];
    page->pMap[i] = LA_SLOT_USED;
    // Moving a full page away at once keeps that rule for the next allocation.
    if (++page->uUsed == list->uObjsPerPage) {
        ListRemove(&page->Link);
        ListInsertHead(&list->FullPages, &page->Link);
    }
    SpinLockRelease(&list->lock, "&pList->lock @ Std\\Lookaside:647");

    u8* slot = SlotOf(list, page, i);
    // The slot is already marked used, so the check and the fills can run without the lock.
    LookasideCheckFreeSlot(list, page, slot);
    // Includes any padding from rounding, so the guard sits in the slot's last 8 bytes: at offset
    // 56 of a 64-byte slot.
    u32 objectBytes = list->uSlotSize - 8u;
    memset(slot, (list->uFlags & LOOKASIDE_ZERO_OBJECTS) ? 0 : LOOKASIDE_ALLOC_FILL, objectBytes);
    *(u64*)(slot + objectBytes) = LOOKASIDE_GUARD;
    return slot;
}

void LookasideFree(void* object)
{
    LookasidePage* page = PageOf(object);
    Lookaside* list = page->pOwner;
    u8* obj = (u8*)object;
    // These bounds are set before any object is handed out, so they can be read before taking the
    // lock.
    if (obj < page->pSlot0 || obj + list->uSlotSize > page->pSlot0 + list->uUsableBytes)
        MON_ABORT("PANIC@108.14(%p,%p,%u,%u", object, page->pSlot0, list->uSlotSize, list->uUsableBytes);

    SpinLockAcquire(&list->lock, "&pList->lock @ Std\\Lookaside:729");
    u32 i = (u32)(obj - page->pSlot0) / list->uSlotSize;
    u8* slot = SlotOf(list, page, i);
    // A slot that is not marked used was already freed or never handed out.
    if (page->pMap[i] != LA_SLOT_USED)
        MON_ABORT("PANIC@108.15(%u,%u)", i, list->uListId);
    u64 guard = *(u64*)(slot + list->uSlotSize - 8);
    // A changed guard means something wrote past the end of the object.
    if (guard != LOOKASIDE_GUARD)
        MON_ABORT("PANIC@108.179(%I64x, %u", guard, list->uListId);

    // Covers the guard as well, because the next allocation checks the whole slot.
    memset(slot, LOOKASIDE_FREE_FILL, list->uSlotSize);
    page->pMap[i] = page->uFirstFree;
    page->uFirstFree = (u8)i;
    // Tested before the count drops, while a full page can still be recognised. With one object
    // per page, the page passes through the partial list and is unlinked below.
    if (page->uUsed == list->uObjsPerPage) {
        ListRemove(&page->Link);
        ListInsertHead(&list->PartialPages, &page->Link);
    }
    if (--page->uUsed != 0) {
        SpinLockRelease(&list->lock, "&pList->lock @ Std\\Lookaside:784");
        return;
    }
    if (page->uPins == 0)
        ListRemove(LruLinkOf(page));
    list->uPageCount--;
    ListRemove(&page->Link);
    // Read under the lock, since the evicting loop clears it under the lock. The page is unlinked
    // by now, so freeing it afterwards is exclusive to this call or to that loop.
    bool reclaiming = list->pReclaiming == page;
    SpinLockRelease(&list->lock, "&pList->lock @ Std\\Lookaside:762");
    if (!reclaiming)
        DmmFreePage(page);
}

void LookasideTouchPage(void* object)
{
    LookasidePage* page = PageOf(object);
    Lookaside* list = page->pOwner;
    // The LRU order matters only for eviction, which needs a callback.
    if (!list->pfnCallback)
        return;
    SpinLockAcquire(&list->lock, "&pList->lock @ Std\\Lookaside:836");
    if (page->uPins == 0) {
        ListRemove(LruLinkOf(page));
        ListInsertTail(&list->LruPages, LruLinkOf(page));
    }
    SpinLockRelease(&list->lock, "&pList->lock @ Std\\Lookaside:839");
}

// Keeps the whole page, with all its objects, from eviction. Pins nest, up to the 255 an 8-bit
// count can hold.
void LookasidePinPage(void* object)
{
    LookasidePage* page = PageOf(object);
    Lookaside* list = page->pOwner;
    SpinLockAcquire(&list->lock, "&pList->lock @ Std\\Lookaside:857");
    if (page->uPins++ == 0)
        ListRemove(LruLinkOf(page));
    SpinLockRelease(&list->lock, "&pList->lock @ Std\\Lookaside:865");
}

// Each call must match an earlier pin, as a count of 0 would wrap to 255. The last unpin makes the
// page the most recently used.
void LookasideUnpinPage(void* object)
{
    LookasidePage* page = PageOf(object);
    Lookaside* list = page->pOwner;
    SpinLockAcquire(&list->lock, "&pList->lock @ Std\\Lookaside:882");
    if (--page->uPins == 0)
        ListInsertTail(&list->LruPages, LruLinkOf(page));
    SpinLockRelease(&list->lock, "&pList->lock @ Std\\Lookaside:887");
}

// Holds LA_list_lock while callbacks run, so a callback must not set up or destroy a list. Lists
// without a callback are skipped because eviction would abort on them.
void LookasideReclaimAll()
{
    SpinLockAcquire(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:988");
    for (Lookaside* list = g_pLookasideLists; list; list = list->pNext)
        if (list->pfnCallback)
            LookasideShrink(list);
    SpinLockRelease(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:996");
}

// Drops the chain without touching the lists or their pages. Reclaim reaches a list again only
// after a new LookasideInit.
void LookasideForgetAll()
{
    SpinLockAcquire(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:988");
    g_pLookasideLists = nullptr;
    SpinLockRelease(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:996");
}

void LookasideShrink(Lookaside* list)
{
    static constexpr EvictSites sites = {
        "&pList->lock @ Std\\Lookaside:905", "&pList->lock @ Std\\Lookaside:917",
        "&pList->lock @ Std\\Lookaside:928", "&pList->lock @ Std\\Lookaside:933"};
    // The page count of 0 is a placeholder: a bounded run works out its own under the lock.
    LookasideEvictPages(list, 0, true, sites);
}

void LookasideEvictAll(Lookaside* list)
{
    static constexpr EvictSites sites = {
        "&pList->lock @ Std\\Lookaside:952", "&pList->lock @ Std\\Lookaside:959",
        "&pList->lock @ Std\\Lookaside:970", "&pList->lock @ Std\\Lookaside:975"};
    // The count is large enough that the loop ends when the LRU list is empty; pinned pages stay.
    LookasideEvictPages(list, 0x7FFFFFFF, false, sites);
}

// Returns no pages itself, so objects must be freed and pins dropped beforehand, for example
// through LookasideEvictAll.
void LookasideDestroy(Lookaside* list)
{
    if (!ListIsEmpty(&list->LruPages))
        MON_ABORT("PANIC@108.2");
    SpinLockAcquire(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:547");
    UnchainList(list);
    SpinLockRelease(&LA_list_lock, "&LA_list_lock @ Std\\Lookaside:554");
}

} // namespace Mon
