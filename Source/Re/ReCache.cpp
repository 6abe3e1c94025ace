/*
 * Hands out room for translated code from one buffer known by two addresses, a monitor-side one
 * for writing and a guest-side one for running. ReCacheAlloc asks SpaceCheck for room, advances
 * uFill and files an entry both on its owner's list and under the granule where the piece starts.
 * Freeing undoes that bookkeeping but leaves uFill alone, so space comes back only through
 * ReCacheReset. A page can also be lent, which empties it, unmaps its window and sets the VCPU's
 * bit until ReCacheFreePage takes it back.
 */
#include "Re/ReCache.h"
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReCache"

namespace Mon {

ReCachePage g_ReCachePages[RE_CACHE_MAX_PAGES];

namespace {

// 0xCC is the one-byte x86 breakpoint, so a stale jump into a freed piece traps instead of running
// old code.
constexpr u8 FREED_CODE = 0xCC;
// With at most one page per piece, a piece touches at most two pages, which is why a single
// pSpanning per page is enough.
constexpr u32 MAX_PIECE = PAGE_SIZE;

ReCacheState& Cache() { return g_ReTranslator.Cache; }
u32 PageCount() { return Cache().uSize / PAGE_SIZE; }
u32 HeadRounded() { return (g_ReTranslator.m_uHeadLength + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }
bool Lent(u32 page) { return (g_ReCachePages[page].uFlags & RE_CACHE_PAGE_LENT) != 0; }
ReCacheSlot& SlotOf(u32 offset) { return g_ReCachePages[offset / PAGE_SIZE].aSlots[offset % PAGE_SIZE / RE_CACHE_GRANULE]; }
// The piece's last byte lies in another granule than its first.
bool EndsElsewhere(u32 first, u32 last) { return first / RE_CACHE_GRANULE != last / RE_CACHE_GRANULE; }
// Bytes a piece occupies in its last granule: a last byte at offset 0x4F gives 15 + 1 = 16.
u32 TailOf(u32 last) { return (last & (RE_CACHE_GRANULE - 1)) + 1; }

bool Code16()
{
    const CaMode* mode = CaCurrentMode();
    return mode && !mode->Key.bCode32;
}

u32 Full()
{
    ReStatIncEnv(RE_ENV_CACHE_OVERFLOW);
    return RE_CACHE_FULL;
}

// Offset of a window address from the low MAD, where the frames window is.
u64 WindowOffset(u64 guestSide) { return guestSide - MonLayout.uLowMadBase; }

// The current VCPU's bit of a lent page: bit i stands for the page at its
// frame address (its GS base in translated code) + i pages, as the
// high-memory stubs test it.
void SetLentBit(u64 guestSide, bool on)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // A page five pages above the frame address gives n = 5, so bit 5 of byte 0. An address below
    // the frame wraps to a large n and is dropped by the range test.
    const u64 n = (u32)(guestSide - MonStateShare[vcpu].uMonLinearSelf) / PAGE_SIZE;
    u8* bitmap = ReShareLentPages(vcpu);
    if (n >= RE_SHARE_LENT_BYTES * 8)
        return;
    if (on)
        bitmap[n / 8] |= (u8)(1u << (n % 8));
    else
        bitmap[n / 8] &= (u8)~(1u << (n % 8));
}

// Reserves nothing. On a MOVED status uFill has already been advanced but no piece was placed, so
// the caller has to ask again from the new position.
u32 SpaceCheck(u32 size)
{
    ReCacheState& c = Cache();
    const u64 first = c.uFill - c.uMonBase;
    const u64 last = first + size - 1;
    if (last >= c.uSize)
        return Full();
    u32 page = (u32)(last / PAGE_SIZE);
    if (Lent(page)) {
        while (page < PageCount() && Lent(page))
            page++;
        if (page >= PageCount())
            return Full();
        // Restarts at the first page that is not lent; the bytes skipped on the way stay unused
        // until the reset.
        c.uFill = c.uMonBase + (u64)page * PAGE_SIZE;
        return RE_CACHE_MOVED_LENT;
    }
    // A 16-bit instruction pointer wraps at 64 KB, so a piece must not straddle such a boundary on
    // the guest side. Guest-side 0x1FFF0 with size 0x20 ends at 0x2000F; the two differ above bit
    // 15, and the piece is moved to 0x20000.
    if (Code16() && ((c.uGuestBase + first) ^ (c.uGuestBase + last)) >> 16) {
        const u64 moved = ((c.uGuestBase + first + 0x10000) & ~0xFFFFull) - c.uGuestBase;
        if (moved + size > c.uSize)
            return Full();
        c.uFill = c.uMonBase + moved;
        ReStatIncEnv(RE_ENV_16BIT_OVERFLOW);
        return RE_CACHE_MOVED_64K;
    }
    return RE_CACHE_OK;
}

// The caller must still link GranuleLink, because DropEntry unlinks both lists. An entry without
// an owner gets a self-linked BlockLink so that the same removal works for it.
ReRecovEntry* NewEntry(ListLink* owner, u64 guestAddress, u32 offset, u8 kind, u16 length, u16 value, u8 reference)
{
    ReRecovEntry* e = (ReRecovEntry*)LookasideAlloc(&g_ReTranslator.m_RecovEntries);
    e->GuestAddress = guestAddress;
    e->pOwner = owner;
    e->CacheOffset = offset;
    e->IsReference = reference;
    e->Kind = kind;
    e->Length = length;
    e->uValue = value;
    if (owner)
        ListInsertTail(owner, &e->BlockLink);
    else
        ListInit(&e->BlockLink);
    return e;
}

void DropEntry(ReRecovEntry* e)
{
    ListRemove(&e->BlockLink);
    ListRemove(&e->GranuleLink);
    LookasideFree(e);
}

// Through the owner's release callback, which frees the owner with all its
// entries, or alone.
void ReleaseEntry(ReRecovEntry* e)
{
    if (e->pOwner) {
        const ReRecovOwner* owner = LIST_ELEMENT(e->pOwner, ReRecovOwner, RecovList);
        if (owner->pfnRelease) {
            // The callback may free this entry along with its siblings, so nothing may touch `e`
            // afterwards and callers must read their list head again.
            owner->pfnRelease(e->pOwner);
            return;
        }
    }
    ReCacheFreeEntry(e);
}

ReRecovEntry* EntryOfGranuleLink(ListLink* l) { return LIST_ELEMENT(l, ReRecovEntry, GranuleLink); }

} // namespace

void ReCacheInit(u64 monBase, u64 guestBase, u32 size, const u64* hostPages)
{
    if (size > RE_CACHE_MAX_PAGES * PAGE_SIZE)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@14.13(%u)", size);
    ReCacheState& c = Cache();
    c.uMonBase = monBase;
    c.uGuestBase = guestBase;
    // Must be set before the loop below, since PageCount is computed from it.
    c.uSize = size & ~(PAGE_SIZE - 1);
    c.uLentPages = 0;
    c.pHostPages = hostPages;
    c.uFill = monBase;
    for (u32 p = 0; p < PageCount(); p++) {
        ReCachePage& page = g_ReCachePages[p];
        for (ReCacheSlot& s : page.aSlots) {
            ListInit(&s.Entries);
            s.cbTail = 0;
        }
        ListInit(&page.AttachedEntries);
        page.pSpanning = nullptr;
        page.uFlags = 0;
    }
}

// More than a query: it can move uFill and raise the overflow counters.
u32 ReCacheCheckSpace(u32 size) { return SpaceCheck(size); }

// Only reserves the bytes; the caller writes them. On any status but RE_CACHE_OK `*place` is left
// untouched.
u32 ReCacheAlloc(u64* place, u32 size, ListLink* owner, u64 guestLinear, u8 kind, u16 value)
{
    if (!place || size == 0 || size > MAX_PIECE)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@14.10(%#p, %u)", place, size);
    const u32 status = SpaceCheck(size);
    if (status != RE_CACHE_OK)
        return status;
    ReCacheState& c = Cache();
    const u32 first = (u32)(c.uFill - c.uMonBase);
    const u32 last = first + size - 1;
    c.uFill += size;
    const CaMode* mode = CaCurrentMode();
    // Entries hold the address relative to the code segment base: linear 0x401000 with base
    // 0x400000 is kept as 0x1000.
    const u64 guest = guestLinear - (mode ? mode->Key.uCodeBase : 0);
    ReRecovEntry* e = NewEntry(owner, guest, first, kind, (u16)size, value, 0);
    ListInsertHead(&SlotOf(first).Entries, &e->GranuleLink);
    // Only the granule holding the last byte records a tail. Since pieces follow one another, just
    // one piece from an earlier granule can end there, and a tail already present means the
    // bookkeeping is broken.
    if (EndsElsewhere(first, last)) {
        ReCacheSlot& end = SlotOf(last);
        if (end.cbTail)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.11 (%u)", end.cbTail);
        end.cbTail = TailOf(last);
    }
    g_ReCachePages[first / PAGE_SIZE].uFlags |= RE_CACHE_PAGE_USED;
    if (first / PAGE_SIZE != last / PAGE_SIZE) {
        ReCachePage& endPage = g_ReCachePages[last / PAGE_SIZE];
        endPage.uFlags |= RE_CACHE_PAGE_USED;
        endPage.pSpanning = e;
    }
    *place = c.uMonBase + first;
    return RE_CACHE_OK;
}

void ReCacheFreeEntry(ReRecovEntry* e)
{
    if (!e)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.7");
    // References own no cache bytes, so there is nothing to overwrite and no tail or spanning mark
    // to clear.
    if (e->IsReference) {
        DropEntry(e);
        return;
    }
    const u32 first = e->CacheOffset;
    const u32 last = first + e->Length - 1;
    memset((void*)(uptr)(Cache().uMonBase + first), FREED_CODE, e->Length);
    if (EndsElsewhere(first, last)) {
        ReCacheSlot& end = SlotOf(last);
        if (end.cbTail != TailOf(last))
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.9 (%u %u)", TailOf(last), end.cbTail);
        end.cbTail = 0;
    }
    if (first / PAGE_SIZE != last / PAGE_SIZE) {
        ReCachePage& endPage = g_ReCachePages[last / PAGE_SIZE];
        if (endPage.pSpanning != e)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.8 (%p %p)", endPage.pSpanning, e);
        endPage.pSpanning = nullptr;
    }
    DropEntry(e);
}

void ReCacheFreePage(u32 index)
{
    ReCachePage& page = g_ReCachePages[index];
    const u32 both = RE_CACHE_PAGE_LENT | RE_CACHE_PAGE_USED;
    if ((page.uFlags & both) == both)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.4 (%x)", index);
    if (!(page.uFlags & both)) {
        if (page.pSpanning)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.6 (%x %p)", index, page.pSpanning);
        return;
    }
    if (page.uFlags & RE_CACHE_PAGE_USED) {
        // The spanning piece starts on the previous page and is not in this page's slots, so it
        // has to be released separately.
        if (page.pSpanning)
            ReleaseEntry(page.pSpanning);
        for (ReCacheSlot& s : page.aSlots)
            while (!ListIsEmpty(&s.Entries))
                ReleaseEntry(EntryOfGranuleLink(s.Entries.pNext));
        page.uFlags = 0;
        return;
    }
    if (page.pSpanning)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.5 (%x %p)", index, page.pSpanning);
    while (!ListIsEmpty(&page.AttachedEntries))
        ReleaseEntry(EntryOfGranuleLink(page.AttachedEntries.pNext));
    ReCacheState& c = Cache();
    const u64 guestSide = c.uGuestBase + (u64)index * PAGE_SIZE;
    c.uLentPages--;
    // The flag must be cleared before the mapping call, because ReCacheMapWindow skips lent pages.
    page.uFlags = 0;
    ReCacheMapWindow(index, 1);
    SetLentBit(guestSide, false);
}

// Lent pages go back first, through their owners' callbacks. Used pieces are then freed one by one
// without callbacks, so the owners themselves survive with their entries gone.
void ReCacheReset()
{
    for (u32 p = 0; p < PageCount(); p++) {
        if (!Lent(p))
            continue;
        if (g_ReCachePages[p].uFlags & RE_CACHE_PAGE_USED)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.1 (%x)", p);
        ReCacheFreePage(p);
    }
    // Ascending order matters: freeing a piece checks the tail and pSpanning of later granules and
    // pages, which must not have been cleared yet.
    for (u32 p = 0; p < PageCount(); p++) {
        ReCachePage& page = g_ReCachePages[p];
        if (!(page.uFlags & RE_CACHE_PAGE_USED))
            continue;
        if (page.uFlags & RE_CACHE_PAGE_LENT)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.2 (%x)", p);
        for (ReCacheSlot& s : page.aSlots) {
            while (!ListIsEmpty(&s.Entries)) {
                ReRecovEntry* e = EntryOfGranuleLink(s.Entries.pNext);
                if (e->IsReference)
                    AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.7");
                ReCacheFreeEntry(e);
            }
            s.cbTail = 0;
        }
        page.uFlags = 0;
        if (page.pSpanning)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@14.3 (%x %p)", p, page.pSpanning);
    }
    Cache().uFill = Cache().uMonBase;
}

u32 ReIsBlockCodeAddress(u64 guestSide)
{
    const ReCacheState& c = Cache();
    const u32 head = HeadRounded();
    // Unsigned subtraction folds both bounds into one test, as addresses below the range wrap to
    // huge values. The head counts in whole pages, so a head of 0x1800 bytes excludes the first
    // 0x2000.
    return guestSide - c.uGuestBase - head < (u64)c.uSize - head;
}

u32 ReIsPageLent(u64 guestSide)
{
    return ReIsCacheAddress(guestSide) && Lent((u32)((guestSide - Cache().uGuestBase) / PAGE_SIZE));
}

bool ReIsCacheAddress(u64 guestSide) { return guestSide - Cache().uGuestBase < Cache().uSize; }

u64 ReCacheGuestToMon(u64 guestSide) { return guestSide - Cache().uGuestBase + Cache().uMonBase; }

u32 ReCacheLendPage(u64 guestSide)
{
    if (!ReIsBlockCodeAddress(guestSide))
        return RE_CACHE_NOT_BLOCK_CODE;
    ReCacheState& c = Cache();
    if ((u64)c.uLentPages * PAGE_SIZE > c.uSize / 2)
        return RE_CACHE_FULL;
    const u32 index = (u32)((guestSide - c.uGuestBase) / PAGE_SIZE);
    ReCachePage& page = g_ReCachePages[index];
    if (page.uFlags & RE_CACHE_PAGE_LENT)
        return RE_CACHE_OK;
    // The page's pieces must go before it is lent, since a page that is both used and lent aborts
    // in ReCacheFreePage.
    if (page.uFlags & RE_CACHE_PAGE_USED)
        ReCacheFreePage(index);
    const u64 pageStart = c.uGuestBase + (u64)index * PAGE_SIZE;
    MonLinSpaceUnmapPages(WindowOffset(pageStart), 1);
    c.uLentPages++;
    page.uFlags |= RE_CACHE_PAGE_LENT;
    SetLentBit(pageStart, true);
    // RE_CACHE_MOVED_LENT here reports that the lent page is the one holding uFill; the pointer
    // itself is not changed.
    return (c.uFill - c.uMonBase) / PAGE_SIZE == index ? RE_CACHE_MOVED_LENT : RE_CACHE_OK;
}

void ReCacheMapWindow(u32 first, u32 count)
{
    const ReCacheState& c = Cache();
    if (!c.pHostPages)
        return;
    // The window is mapped without user access only when uReRingComp is clear and the optimization
    // mode is 1.
    const u32 flags = !MonState.Param.uReRingComp && g_ReTranslator.m_uReOptMode == 1 ? 0 : MAD_MAP_USER;
    for (u32 i = first; i < first + count && i < PageCount(); i++)
        if (c.pHostPages[i] && !Lent(i))
            MonLinSpaceMapPage(WindowOffset(c.uGuestBase + (u64)i * PAGE_SIZE), c.pHostPages[i], flags);
}

u32 ReCacheAttachPage(u64 guestSide, ListLink* owner, u16 value)
{
    if (!ReIsBlockCodeAddress(guestSide) || !ReIsPageLent(guestSide))
        return RE_CACHE_NOT_BLOCK_CODE;
    ReCacheState& c = Cache();
    const u32 offset = (u32)(guestSide - c.uGuestBase);
    // A zero-length reference ties the owner to the lent page, so taking the page back releases
    // the owner too.
    ReRecovEntry* e = NewEntry(owner, 0, offset, 0, 0, value, 1);
    ListInsertHead(&g_ReCachePages[offset / PAGE_SIZE].AttachedEntries, &e->GranuleLink);
    return RE_CACHE_OK;
}

} // namespace Mon

namespace Mon {

bool ReUsable()
{
    const MonParamData& p = MonState.Param;
    return !p.bSvmUsed && !p.bUnrestrictedGuest && p.bReEnable != 0;
}

// Each VCPU costs two pages. One VCPU gives 0x37F000 - 0x2000 = 0x37D000 bytes, or 893 pages,
// exactly the descriptor array's size.
u32 ReGetCacheSize() { return ReUsable() ? 0x37F000 - 8192 * MonState.SmpData.uVcpuCount : 0; }

} // namespace Mon
