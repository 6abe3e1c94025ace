// The guest-physical range table: two sequence-locked sorted tables (by
// guest page and by swap index), range creation with its consistency
// checks, removal, the host-page lookups, the initial memory map, and the
// deferred free of records that lock-free readers may still hold.
#include "Core/PhysMem/PhysicalMem.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Migrate.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"
#include "Core/Locks.h"
#include "Core/Pool/Lookaside.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonStateShare.h"

// Turns guest page numbers into range records and, through each range's map callback, into host
// pages. PhyMemInit prepares the tables, pools and grace state and then creates the initial
// ranges; creation needs it first, since records come from RangeList. A range is entered by guest
// page and, if it has a swap start, a second time by swap index. Range lookups take no lock,
// repeat when the sequence count moved, and answer a miss with OutPhyMemRange. Removal therefore
// unlinks a record first and passes it to PhyMemDeferFree, and PhyMemQuiescentPoint releases it
// once the running VCPUs have moved on.
#define MON_SOURCE_FILE "Core\\PhysicalMem"

namespace Mon {

// Callers compare against this address instead of testing for null, and may read its fields: the
// null pfnMapPage makes a host-page lookup on it fail cleanly. Static initialization makes it
// usable before PhyMemInit fills it again.
constinit PhyMemRange OutPhyMemRange = {
    PHY_NO_PAGE, PHY_NO_PAGE, PHY_NO_PAGE, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
    {&OutPhyMemRange.PhyCacheElements, &OutPhyMemRange.PhyCacheElements}, SPINLOCK_INITIALIZER,
    {SPINLOCK_INITIALIZER, 0}};

namespace {

constexpr u8 RANGE_LIST_ID = 5;
constexpr u8 HANDLER_LIST_ID = 4;
constexpr u8 RMAP_LIST_ID = 38;
constexpr u8 RETIRED_LIST_ID = 37;

// In pages, so 4 GB; RAM above LOW_RAM_END continues here in guest-physical space while its swap
// indexes run on without a gap.
constexpr u32 HIGH_RAM_START = 0x100000;

// The firmware alias has records of its own.
PhyPageInfo g_FirmwareAliasInfo[FIRMWARE_PAGES];

GuestPhyMemState& Gpm() { return MonState.GuestPhyMem; }

// Both ends are inclusive: C0..C3 gives 4 pages.
u32 RangePages(const PhyMemRange* r) { return r->uLastPage - r->uFirstPage + 1; }

void RangeInit(PhyMemRange* r, const char* elementsSite)
{
    ListInit(&r->PhyCacheElements);
    SpinLockInit(&r->PhyCacheElementsListLock, elementsSite);
    RWLockInit(&r->Lock);
}

void StorageInit(PhyRangeStorage* s)
{
    SeqLockInit(&s->Seq);
    s->RangesCount = 0;
}

// Keeps entries sorted by first key, which the binary search in PhyRangeStorageFind depends on.
// Equal keys are legal in the swap table, where an alias shares its swap start with another range;
// the newcomer goes after its equals.
void StorageAdd(PhyRangeStorage* s, u32 first, u32 last, PhyMemRange* range)
{
    // Checked before the write section opens, so the abort does not leave the sequence lock held
    // for writing.
    if (s->RangesCount >= PHY_MEM_MAX_RANGES) {
        OutputToLog(0, "[PhyRangeStorageAdd] Maximum count of ranges reached!");
        MON_ABORT("PANIC@41.23");
    }
    SeqLockWriteBegin(&s->Seq);
    u32 n = s->RangesCount;
    u32 at = 0;
    while (at < n && s->Entries[at].uFirst <= first)
        at++;
    // Shifts from the end downwards; going upwards would overwrite entries not yet moved.
    for (u32 k = n; k > at; k--)
        s->Entries[k] = s->Entries[k - 1];
    __atomic_store_n(&s->RangesCount, n + 1, __ATOMIC_RELAXED);
    s->Entries[at] = {first, last, range};
    SeqLockWriteEnd(&s->Seq);
}

// Matches by record and not by key, because two aliases have the same swap start and only the
// given one may go. A range that is not in the table leaves it unchanged.
void StorageDel(PhyRangeStorage* s, const PhyMemRange* range)
{
    SeqLockWriteBegin(&s->Seq);
    u32 n = s->RangesCount;
    for (u32 at = 0; at < n; at++) {
        if (s->Entries[at].pRange != range)
            continue;
        for (u32 k = at; k + 1 < n; k++)
            s->Entries[k] = s->Entries[k + 1];
        __atomic_store_n(&s->RangesCount, n - 1, __ATOMIC_RELAXED);
        break;
    }
    SeqLockWriteEnd(&s->Seq);
}

// The sentinel needs its own test: its uSwapStart holds PHY_NO_PAGE, not PHY_NO_SWAP.
bool SwapBacked(const PhyMemRange* r) { return r->uSwapStart != PHY_NO_SWAP && r != &OutPhyMemRange; }

// The creation checks against every existing range, without the lock.
void CheckNewRange(u32 first, u32 last, u32 type, u32 swap, const PhyPageInfo* array)
{
    const PhyRangeStorage& s = Gpm().Ranges;
    u32 count = last - first + 1;
    for (u32 k = 0; k < s.RangesCount; k++) {
        const PhyMemRange* old = s.Entries[k].pRange;
        // Inclusive spans meet when each starts no later than the other ends. Old A0..BF and new
        // C0..C3 pass, since C0 <= BF is false; a new BF..C2 would abort.
        if (first <= old->uLastPage && last >= old->uFirstPage) {
            OutputToLog(0, "[PHY_MEM] Overlapped ranges. Old: type %#x range [%#x..%#x] New: type %#x range [%#x..%#x]",
                        old->uType, old->uFirstPage, old->uLastPage, type, first, last);
            MON_ABORT("PANIC@41.6.2(%#x..%#x, %#x..%#x)", old->uFirstPage, old->uLastPage, first, last);
        }
        if (array && old->pPageInfo) {
            // A record takes 16 bytes, and both ends are the address of the last record, not the
            // byte after it; hence count - 1 and the inclusive comparison. Sharing records would
            // mix the flags and handlers of two ranges.
            uptr newStart = (uptr)array, newEnd = newStart + 16 * (uptr)(count - 1);
            uptr oldStart = (uptr)old->pPageInfo, oldEnd = oldStart + 16 * (uptr)(RangePages(old) - 1);
            if (newStart <= oldEnd && newEnd >= oldStart) {
                OutputToLog(0, "[PHY_MEM] PhyPageInfo already used. Old: type %#x [%#x..%#x] New: type %#x [%#x..%#x] PhyPageInfo %#p",
                            old->uType, old->uFirstPage, old->uLastPage, type, first, last, array);
                MON_ABORT("PANIC@41.6.3(%#p)", array);
            }
        }
        if (swap == PHY_NO_SWAP || old->uSwapStart == PHY_NO_SWAP)
            continue;
        // Two ranges may share swap pages only as full aliases, with the same start and the same
        // size. The firmware area relies on this: its range in low RAM and the one at
        // FIRMWARE_ALIAS_PAGE both have FIRMWARE_PAGES pages and one swap start.
        if (swap > old->uSwapStart && swap < old->uSwapStart + RangePages(old))
            MON_ABORT("[PHY_MEM] Swap alias, bad start page. Old: type %#x range [%#x..%#x] swap %#x New: type %#x range [%#x..%#x] swap %#x",
                      old->uType, old->uFirstPage, old->uLastPage, old->uSwapStart, type, first, last, swap);
        if (swap == old->uSwapStart && count != RangePages(old))
            MON_ABORT("[PHY_MEM] Swap alias, size mismatch. Old: type %#x range [%#x..%#x] swap %#x New: type %#x range [%#x..%#x] swap %#x",
                      old->uType, old->uFirstPage, old->uLastPage, old->uSwapStart, type, first, last, swap);
    }
}

// Detaches the range's page-cache elements; a removal also closes the list.
void DetachCacheElements(PhyMemRange* range, bool close)
{
    SpinLockAcquire(&range->PhyCacheElementsListLock,
                    "&pPhyMemRange->PhyCacheElementsListLock @ Core\\PhysicalMem:864");
    ListLink* head = &range->PhyCacheElements;
    // Takes the head anew on each pass, since the body unlinks it. The poison test comes first:
    // after a closing call the head's pointers lead nowhere, and a later call has to stop here.
    while (!ListIsPoisoned(head) && !ListIsEmpty(head)) {
        PhyCacheElement* e = LIST_ELEMENT(head->pNext, PhyCacheElement, RangeLink);
        if (e->pParent != range) {
            SpinLockRelease(&range->PhyCacheElementsListLock,
                            "&pPhyMemRange->PhyCacheElementsListLock @ Core\\PhysicalMem:871");
            MON_ABORT_AT(872, "Mapped element has different parent range");
        }
        // Elements of a range without swap pages, such as the VGA window, have no swap lock to
        // give back. The index is computed while the element is still linked to this range, and a
        // page that translates to no swap page is skipped.
        if (SwapBacked(range)) {
            u32 swap = PhyMemGetSwapIdx((u32)e->iPage, range);
            if (swap != PHY_NO_PAGE)
                PpUnlockSwapPage(swap, 0);
        }
        ListRemove(&e->RangeLink);
        // Cleared only after the unlink, with release order, so whoever sees the null parent with
        // an acquire load also sees the element off the list.
        __atomic_store_n(&e->pParent, nullptr, __ATOMIC_RELEASE);
    }
    if (close) {
        head->pNext = (ListLink*)LIST_POISON_NEXT;
        head->pPrev = (ListLink*)LIST_POISON_PREV;
    }
    SpinLockRelease(&range->PhyCacheElementsListLock,
                    "&pPhyMemRange->PhyCacheElementsListLock @ Core\\PhysicalMem:880");
}

u32 RunningMask() { return __atomic_load_n(&MonState.SmpData.uRunningMask, __ATOMIC_SEQ_CST); }

} // namespace

PhyRangeText::PhyRangeText(u32 type, u32 first, u32 last, u32 swap)
{
    // The longest text, with all numbers at full width, is 64 characters, so the buffer does not
    // truncate it.
    snprintf(text, sizeof text, "Range %u type, guest(%x..%x). swap(%x)", type, first, last, swap);
}

// --- deferred free -------------------------------------------------------------

void PhyMemDeferFree(void* object)
{
    PhyMemGraceState& g = Gpm().Grace;
    // Nobody runs monitor code: nobody can hold the record.
    if (RunningMask() == 0) {
        LookasideFree(object);
        return;
    }
    auto* r = (PhyMemRetired*)LookasideAlloc(&g.RetiredList);
    r->pObject = object;
    SpinLockAcquire(&g.Lock, MON_LOCK_SITE("&MonState.GuestPhyMem.Grace.Lock"));
    // The epoch is raised under the lock so that the list stays in epoch order, which lets
    // PhyMemQuiescentPoint stop at the first young entry. With the epoch at 7 the object is
    // stamped 8; a VCPU last seen at 7 may still hold it, one seen at 8 passed its quiescent point
    // afterwards.
    r->uEpoch = AtomicAdd64(&g.uEpoch, 1) + 1;
    ListInsertTail(&g.Retired, &r->Link);
    AtomicAdd32(&g.uRetiredCount, 1);
    SpinLockRelease(&g.Lock, MON_LOCK_SITE("&MonState.GuestPhyMem.Grace.Lock"));
}

void PhyMemQuiescentPoint()
{
    PhyMemGraceState& g = Gpm().Grace;
    // VCPUs may pass before the first start has built guest memory.
    if (!AtomicRead32(&g.bReady))
        return;
    // Published even when nothing is waiting, because other VCPUs take their minimum over these
    // values and a stale one would hold back their frees.
    AtomicWrite64(&g.uVcpuSeen[GetCurrentVcpuNumber()], AtomicRead64(&g.uEpoch));
    // Read without the lock as a cheap way out; an object retired just now is picked up on a later
    // pass.
    if (!AtomicRead32(&g.uRetiredCount))
        return;
    // Every object retired at or before the oldest epoch that all running
    // VCPUs have seen since is out of reach.
    u64 safe = AtomicRead64(&g.uEpoch);
    // Visits each set bit, lowest first: mask 1010 (binary) gives VCPU 1, then VCPU 3. VCPUs
    // outside the mask do not delay a free, and one that has just started with an old value only
    // makes the result more cautious.
    for (u32 running = RunningMask(); running; running &= running - 1) {
        u64 seen = AtomicRead64(&g.uVcpuSeen[__builtin_ctz(running)]);
        if (seen < safe)
            safe = seen;
    }
    // Ripe entries move to a private list under the lock and are freed after it is dropped. This
    // keeps the pool calls out of the lock, and two VCPUs passing together cannot free the same
    // entry.
    ListLink done;
    ListInit(&done);
    SpinLockAcquire(&g.Lock, MON_LOCK_SITE("&MonState.GuestPhyMem.Grace.Lock"));
    while (!ListIsEmpty(&g.Retired)) {
        auto* r = LIST_ELEMENT(g.Retired.pNext, PhyMemRetired, Link);
        if (r->uEpoch > safe)
            break;
        ListRemove(&r->Link);
        ListInsertTail(&done, &r->Link);
        // Adding ~0u subtracts one.
        AtomicAdd32(&g.uRetiredCount, ~0u);
    }
    SpinLockRelease(&g.Lock, MON_LOCK_SITE("&MonState.GuestPhyMem.Grace.Lock"));
    while (!ListIsEmpty(&done)) {
        auto* r = LIST_ELEMENT(done.pNext, PhyMemRetired, Link);
        ListRemove(&r->Link);
        LookasideFree(r->pObject);
        LookasideFree(r);
    }
}

// --- creation and removal --------------------------------------------------------

bool PhyMemRangeOverlaps(u32 firstPage, u32 count)
{
    const PhyRangeStorage& s = Gpm().Ranges;
    const u64 last = (u64)firstPage + count - 1;
    if (count == 0 || last > PHY_MEM_LAST_PAGE_LIMIT)
        return true;
    for (u32 k = 0; k < s.RangesCount; k++) {
        const PhyMemRange* old = s.Entries[k].pRange;
        if (firstPage <= old->uLastPage && last >= old->uFirstPage)
            return true;
    }
    return false;
}

// Any conflict aborts; there is no failure return. The checks and the insertion are separate
// steps, so callers must not run two creations side by side.
PhyMemRange* PhyMemCreateGuestPhyPagesRangeEx(u32 firstPage, u32 count, u32 type, u32 swapStart, PhyPageInfo* array,
                                              PhyMemMapPageFn mapPage, PhyMemUnmapPageFn unmapPage, u32 flags)
{
    u32 last = firstPage + count - 1;
    if (last > PHY_MEM_LAST_PAGE_LIMIT) {
        OutputToLog(0, "[PHY_MEM] Memory limit reached. type %#x range [%#x..%#x] limit %#x", type, firstPage, last,
                    PHY_MEM_LAST_PAGE_LIMIT);
        MON_ABORT("PANIC@41.6.1(%#x, %#x..%#x, %#x)", type, firstPage, last, PHY_MEM_LAST_PAGE_LIMIT);
    }
    CheckNewRange(firstPage, last, type, swapStart, array);

    auto* r = (PhyMemRange*)LookasideAlloc(&Gpm().RangeList);
    // The caller's records are reset before the range is published, so a lookup does not meet
    // stale flags or handler chains. Whatever the array held before is lost.
    if (array)
        for (u32 k = 0; k < count; k++)
            array[k] = {flags, 0, nullptr};
    r->uFirstPage = firstPage;
    r->uLastPage = last;
    r->uSwapStart = swapStart;
    r->uType = type;
    r->pPageInfo = array;
    r->uOwner = 0;
    r->pfnMapPage = mapPage;
    r->pfnUnmapPage = unmapPage;
    // The linear translation is the default; a range that maps its swap pages differently replaces
    // these two callbacks.
    r->pfnPageToSwap = PhyMemRangePageToSwap;
    r->pfnSwapToPage = PhyMemRangeSwapToPage;
    r->pfnRemove = nullptr;
    RangeInit(r, "&pPhyMemRange->PhyCacheElementsListLock @ Core\\PhysicalMem:749");

    MigrateClearBitmapRange(swapStart, count);
    // From here on lock-free lookups can return the record, so every field has to be filled in
    // above this line.
    StorageAdd(&Gpm().Ranges, firstPage, last, r);
    if (swapStart != PHY_NO_SWAP)
        StorageAdd(&Gpm().SwapRanges, swapStart, swapStart + count - 1, r);
    if (LogLevelOn(2)) {
        PhyRangeText t(type, firstPage, last, swapStart);
        OutputToLog(2, "[PhyMemCreateGuestPhyPagesRangeEx] %s", t.text);
    }
    return r;
}

// Such a range has no per-page records, so PhyRangePageInfo gives null for its pages.
PhyMemRange* PhyMemCreateGuestPhyPagesRange(u32 firstPage, u32 count, u32 type, u32 swapStart,
                                            PhyMemMapPageFn mapPage, PhyMemUnmapPageFn unmapPage)
{
    return PhyMemCreateGuestPhyPagesRangeEx(firstPage, count, type, swapStart, nullptr, mapPage, unmapPage, 0);
}

// Leaves the list open, so the range stays in use and can collect elements again.
void PhyMemRangeFlushCache(PhyMemRange* range) { DetachCacheElements(range, false); }

// Any page of the range names it, and the whole range goes. A page in no range is logged and
// ignored.
void PhyMemRemoveGuestPhyPagesRange(u32 page)
{
    PhyMemRange* r = PhyMemFindRange(page);
    if (r == &OutPhyMemRange) {
        OutputToLog(0, "PhyMemRemoveGuestPhyPagesRange(%x) for non-existent range", page);
        return;
    }
    // Runs while the range is still in both tables and complete, so the callback can still look it
    // up.
    if (r->pfnRemove)
        r->pfnRemove(r);
    if (LogLevelOn(2)) {
        PhyRangeText t(r);
        OutputToLog(2, "[PhyMemRemoveGuestPhyPagesRange] %x {%s}", page, t.text);
    }
    DetachCacheElements(r, true);
    PagingDropPhysRange(r->uFirstPage, r->uLastPage);
    StorageDel(&Gpm().Ranges, r);
    if (r->uSwapStart != PHY_NO_SWAP)
        StorageDel(&Gpm().SwapRanges, r);
    // Must follow both StorageDel calls: a VCPU that found the record after its epoch was stamped
    // would not be waited for.
    PhyMemDeferFree(r);
}

// --- lookups -----------------------------------------------------------------------

PhyMemRange* PhyMemFindRangeByType(u32 type)
{
    const PhyRangeStorage* s = &Gpm().Ranges;
    for (;;) {
        u32 seq = SeqLockReadBegin(&s->Seq);
        PhyMemRange* found = &OutPhyMemRange;
        u32 n = __atomic_load_n(&s->RangesCount, __ATOMIC_RELAXED);
        for (u32 k = 0; k < n && k < PHY_MEM_MAX_RANGES; k++) {
            if (s->Entries[k].pRange->uType == type) {
                found = s->Entries[k].pRange;
                break;
            }
        }
        if (!SeqLockReadRetry(&s->Seq, seq))
            return found;
    }
}

PhyMemRange* PhyMemFindSwapBackedRange(u32 page)
{
    PhyMemRange* r = PhyMemFindRange(page);
    return r->uSwapStart == PHY_NO_SWAP ? &OutPhyMemRange : r;
}

// Where aliases share swap pages, this gives one of them, whichever the search probes first.
PhyMemRange* PhyMemFindSwapRange(u32 swap) { return PhyRangeStorageFind(&Gpm().SwapRanges, swap); }

// For high RAM, guest page 100010 has offset 10 and becomes swap index B0010; the function below
// adds the first page to turn offset 10 back into 100010.
u32 PhyMemRangePageToSwap(PhyMemRange* range, u32 offset) { return offset + range->uSwapStart; }
u32 PhyMemRangeSwapToPage(PhyMemRange* range, u32 swapOffset) { return swapOffset + range->uFirstPage; }

// A null range means look it up. A range that is passed in must contain the page, since the offset
// is not checked. Both a miss and a range without swap pages yield PHY_NO_PAGE.
u32 PhyMemGetSwapIdx(u32 page, PhyMemRange* range)
{
    if (!range)
        range = PhyMemFindRange(page);
    if (!SwapBacked(range))
        return PHY_NO_PAGE;
    return range->pfnPageToSwap(range, page - range->uFirstPage);
}

// Gives one guest page even if the swap page is visible at several; PhyMemForEachSwapMapping is
// the call that visits them all.
u32 PhyMemSwapIdxToPage(u32 swap)
{
    PhyMemRange* r = PhyMemFindSwapRange(swap);
    if (r == &OutPhyMemRange)
        return PHY_NO_PAGE;
    return r->pfnSwapToPage(r, swap - r->uSwapStart);
}

u64 PhyMemRangeGetHostPage(PhyMemRange* range, u32 page, u64 mode, u32 access)
{
    if (!range || !range->pfnMapPage)
        return PHY_NO_HOST_PAGE;
    // Map callbacks take the offset within the range, not the guest page.
    return range->pfnMapPage(range, page - range->uFirstPage, mode, access);
}

u64 PhyMemGetHostPage(u32 page, u64 mode, u32 access)
{
    PhyMemRange* r = PhyMemFindRange(page);
    if (r == &OutPhyMemRange)
        return PHY_NO_HOST_PAGE;
    return PhyMemRangeGetHostPage(r, page, mode, access);
}

// The flags also travel on to the map callback as its access argument, PHY_HOST_PAGE_MAY_FAIL
// included. Without that bit a failed lookup ends in an abort, so such callers need not test the
// result.
u64 PhyMemGetHostPageChecked(u32 page, u64 mode, u32 flags)
{
    u64 host = PhyMemGetHostPage(page, mode, flags);
    if (host == PHY_NO_HOST_PAGE && !(flags & PHY_HOST_PAGE_MAY_FAIL))
        MON_ABORT("PANIC@41.9(%x)", page);
    return host;
}

bool PhyMemIsGuestRam(u64 address, u64 length)
{
    // An empty buffer and one whose end wraps past 64 bits are both refused; the subtraction below
    // relies on a length of at least 1.
    if (length == 0 || address + length < address)
        return false;
    const u64 last = (address + length - 1) >> PAGE_SHIFT;
    // Steps a whole range at a time, so a buffer may cross adjoining RAM ranges. Address 9F800
    // with length 1000 covers pages 9F and A0: the first is conventional RAM, the next step lands
    // in the VGA range and the answer is false.
    for (u64 page = address >> PAGE_SHIFT; page <= last;) {
        // Tested before the cast to 32 bits, which would otherwise fold a high address onto a low
        // page.
        if (page > PHY_MEM_LAST_PAGE_LIMIT)
            return false;
        const PhyMemRange* r = PhyMemFindRange((u32)page);
        const bool shadow = (MonState.Param.uPlatformFlags & PLATFORM_FLAG_WRITABLE_SHADOW) &&
                            r->uType >= PHY_MEM_TYPE_ROM_FIRST && r->uType <= PHY_MEM_TYPE_BIOS;
        if (r == &OutPhyMemRange || (r->uType != PHY_MEM_TYPE_CONVENTIONAL && r->uType != GUEST_PHY_MEM_TYPE_MIDDLE &&
                                     r->uType != GUEST_PHY_MEM_TYPE_HIGH && !shadow))
            return false;
        page = (u64)r->uLastPage + 1;
    }
    return true;
}

// Translates through pfnPageToSwap instead of adding uSwapStart, so it also serves ranges with
// their own translation. The mode is not used.
u64 SwapRangeLockPageCb(PhyMemRange* range, u32 offset, u64, u32 access)
{
    return PpLockSwapPageForAccess(range->pfnPageToSwap(range, offset), access);
}

// Ignores the range and indexes the buffer's pages by offset alone, so it only suits a range that
// starts where the buffer does: in the window at A0, page B8 reads entry 18.
u64 MapGuestLinPageFor(PhyMemRange*, u32 offset, u64, u32)
{
    if (offset > 32)
        OutputToLog(0, "[MapGuestLinPageFor]\tInvalid SMM physical page index (0x%x)", offset);
    // Entries the buffer did not fill stay 0.
    if (offset >= MON_ARRAY_SIZE(Gpm().VgaHostPages) || Gpm().VgaHostPages[offset] == 0)
        return PHY_NO_HOST_PAGE;
    return Gpm().VgaHostPages[offset];
}

// --- the initial memory map ------------------------------------------------------

void PhyMemInit()
{
    GuestPhyMemState& g = Gpm();
    u32 ram = PhyMemRamPages();
    u32 extra = MonState.Param.uGuestMem2Pages;

    OutPhyMemRange = {};
    OutPhyMemRange.uFirstPage = OutPhyMemRange.uLastPage = OutPhyMemRange.uSwapStart = PHY_NO_PAGE;
    RangeInit(&OutPhyMemRange, "&OutPhyMemRange.PhyCacheElementsListLock @ Core\\PhysicalMem:2628");
    StorageInit(&g.Ranges);
    StorageInit(&g.SwapRanges);
    LookasideInit(&g.RangeList, sizeof(PhyMemRange), RANGE_LIST_ID, nullptr, 0, 0, DMM_POOL_GENERAL, 8);
    LookasideInit(&g.HandlerList, sizeof(PhyPageHandler), HANDLER_LIST_ID, nullptr, 0, 0, DMM_POOL_GENERAL, 8);
    LookasideInit(&g.RmapList, sizeof(PhyMemSwapRmap), RMAP_LIST_ID, nullptr, 0, 0, DMM_POOL_GENERAL, 8);
    SpinLockInit(&g.SwapRmapsLock, "&MonState.GuestPhyMem.SwapRmapsLock @ Core\\PhysicalMem:2640");
    g.pSwapRmaps = (PhyMemSwapRmap*)g_MonBufPtrs.pSwapRmap;
    for (u32 i = 0; g.pSwapRmaps && i < extra; i++) {
        PhyMemSwapRmap* h = &g.pSwapRmaps[i];
        // A head linked to itself is an empty ring. Without the buffer the loop does not run.
        h->pNext = h->pPrev = h;
        h->uOffset = 0;
        h->pRange = nullptr;
    }
    g.pProtectionBitmap = (volatile u32*)MonBufGetAddr(PROTECTION_BITMAP_MEMORY, 0);
    g.pDirtyProtectedRing = (ByteRing*)MonBufGetAddr(DIRTY_PROTECTED_PAGES_RBUF, 0);

    PhyMemGraceState& grace = g.Grace;
    SpinLockInit(&grace.Lock, MON_LOCK_SITE("&MonState.GuestPhyMem.Grace.Lock"));
    ListInit(&grace.Retired);
    grace.uRetiredCount = 0;
    grace.uEpoch = 0;
    for (auto& seen : grace.uVcpuSeen)
        seen = 0;
    LookasideInit(&grace.RetiredList, sizeof(PhyMemRetired), RETIRED_LIST_ID, nullptr, 0, 0, DMM_POOL_GENERAL, 8);
    // Set only after the lock, list, counters and pool are ready, because PhyMemQuiescentPoint
    // uses them as soon as it sees the flag.
    AtomicWrite32(&grace.bReady, 1);

    auto* info = (PhyPageInfo*)g_MonBufPtrs.pPhyPageInfo;
    // The record array is indexed by swap index, which equals the guest page for low memory. High
    // RAM shows the difference: guest page 100000 uses swap index and record B0000.
    PhyMemCreateGuestPhyPagesRangeEx(0, 0xA0, PHY_MEM_TYPE_CONVENTIONAL, 0, info, SwapRangeLockPageCb, nullptr,
                                     PHY_PAGE_ACCESSED);
    for (u64& page : g.VgaHostPages)
        page = 0;
    MonBufGetPhyPages(VGA_MEMORY, 0, g.VgaHostPages, MON_ARRAY_SIZE(g.VgaHostPages));
    PhyMemCreateGuestPhyPagesRangeEx(0xA0, 0x20, PHY_MEM_TYPE_VGA, PHY_NO_SWAP, info ? info + 0xA0 : nullptr,
                                     MapGuestLinPageFor, nullptr, 0);
    const u32 romFlags =
        (MonState.Param.uPlatformFlags & PLATFORM_FLAG_WRITABLE_SHADOW) ? PHY_PAGE_ACCESSED : PHY_PAGE_WRITE_PROTECT;
    // Twelve blocks of 4 pages, C0..C3 up to EC..EF, each with its own type; PhyMemIsGuestRam
    // tests these types and the BIOS type as one interval.
    for (u32 k = 0; k < 12; k++) {
        u32 first = 0xC0 + 4 * k;
        PhyMemCreateGuestPhyPagesRangeEx(first, 4, PHY_MEM_TYPE_ROM_FIRST + k, first, info ? info + first : nullptr,
                                         SwapRangeLockPageCb, nullptr, romFlags);
    }
    PhyMemCreateGuestPhyPagesRangeEx(0xF0, 0x10, PHY_MEM_TYPE_BIOS, 0xF0, info ? info + 0xF0 : nullptr,
                                     SwapRangeLockPageCb, nullptr, romFlags);

    u32 firmware = MonState.Param.uFirmwareImage;
    if (ram >= 0x100) {
        u32 low = ram < LOW_RAM_END ? ram : LOW_RAM_END;
        u32 reserve = (MonState.Param.uPlatformFlags & PLATFORM_FLAG_NVS) ? 2 : 0;
        // This check and the firmware one below keep the page count of the middle range from
        // wrapping below zero.
        if (low < reserve + 0x100)
            MON_ABORT("Wrong memory map");
        if (firmware) {
            if (low < reserve + 0x300)
                MON_ABORT("PANIC@41.300(%#x)", low);
            // The firmware takes the top of low RAM and the reserve lies right under it. With
            // 20000 pages of RAM and a reserve of 2, firmware starts at 1FE00, the middle range
            // ends at 1FDFD, and 1FDFE..1FDFF belong to no range.
            low -= FIRMWARE_PAGES;
            PhyMemCreateGuestPhyPagesRangeEx(low, FIRMWARE_PAGES, PHY_MEM_TYPE_FIRMWARE, low,
                                             info ? info + low : nullptr, SwapRangeLockPageCb, nullptr,
                                             PHY_PAGE_ACCESSED);
        }
        PhyMemCreateGuestPhyPagesRangeEx(0x100, low - reserve - 0x100, GUEST_PHY_MEM_TYPE_MIDDLE, 0x100,
                                         info ? info + 0x100 : nullptr, SwapRangeLockPageCb, nullptr,
                                         PHY_PAGE_ACCESSED);
    }
    if (ram > LOW_RAM_END)
        PhyMemCreateGuestPhyPagesRangeEx(HIGH_RAM_START, ram - LOW_RAM_END, GUEST_PHY_MEM_TYPE_HIGH, LOW_RAM_END,
                                         info ? info + LOW_RAM_END : nullptr, SwapRangeLockPageCb, nullptr,
                                         PHY_PAGE_ACCESSED);
    if (firmware) {
        // Needs separate records because CheckNewRange aborts when two ranges share them, even
        // though the swap pages behind both are the same.
        PhyMemCreateGuestPhyPagesRangeEx(FIRMWARE_ALIAS_PAGE, FIRMWARE_PAGES, PHY_MEM_TYPE_FIRMWARE,
                                         PhyMemFirmwareAreaPage(ram), g_FirmwareAliasInfo, SwapRangeLockPageCb,
                                         nullptr, 0);
    }
}

void PhyMemDumpRanges()
{
    const PhyRangeStorage& s = Gpm().Ranges;
    for (u32 k = 0; k < s.RangesCount; k++) {
        const PhyMemRange* r = s.Entries[k].pRange;
        // Prints decimal, unlike the hexadecimal of the other range messages: page A0 appears as
        // 160.
        OutputToLog(0, "PhyMemRange: %u. phy idx=%u..%u. start swap idx=%u", r->uType, r->uFirstPage, r->uLastPage,
                    r->uSwapStart);
    }
}

} // namespace Mon
