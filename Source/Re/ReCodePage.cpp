/*
 * Keeps a record for each guest page that code was translated from and notices when the guest
 * changes that page. Lookups translate the linear address, find or create the record in a hash,
 * attach it to the current shadow context or mode, and put its physical page under write watch.
 * The watch handler merely queues writes; VCPU 0 drains the queue at its next lookup and deletes
 * or unprotects the records hit. Lock covers lookups and the per-VCPU fast caches, while QueueLock
 * covers just the queue. Freeing a record takes it off the caches, watch list, hash, large-page
 * group and attachments first.
 */
#include "Re/ReCodePage.h"
#include "Re/ReBlock.h"
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Re/ReStat.h"
#include "Re/ReTranslator.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReCodePage"

namespace Mon {

ReCodePagesState g_ReCodePages;

namespace {

constexpr u32 OWNER_CODE = IOMEM_TYPE_RE_CODE;
constexpr u32 OWNER_WINDOW = IOMEM_TYPE_RE_DATA;
constexpr u32 WATCH_FLAGS = PHY_PAGE_HOST_PROTECT | PHY_PAGE_WRITE_PROTECT;
// Bits 3 and 4 of CR3 are the PWT and PCD caching controls; they do not select other page tables,
// so they are ignored when CR3 values are compared.
constexpr u64 CR3_CACHE_BITS = 0x18;
// The largest count whose sums fit 32 bits. From 0xFFFF starts, s2 can reach 0xFFFF * (1 + 360 +
// 360 * 361 / 2), about 4.28 billion, just below 2^32.
constexpr u32 CHECKSUM_PIECE_WORDS = 360;
constexpr i32 OS_TYPE_UNPROTECT_HOT = 0x807;

const char* const kLockSite = "&g_ReCodePages.Lock @ Re\\ReCodePage";
const char* const kQueueSite = "&g_ReCodePages.QueueLock @ Re\\ReCodePage";

// The mask picks a bucket from the low bits of the page number, which requires RE_CODE_PAGE_HASH
// to be a power of two.
u32 HashOf(u64 linear) { return (u32)(linear >> PAGE_SHIFT) & (RE_CODE_PAGE_HASH - 1); }
u32 Vcpu() { return GetCurrentVcpuNumber(); }

// The data area of the page's registered handler is itself the list head, so the list exists just
// as long as the handler does.
ListLink* WatchList(u32 physPage, u32 kind)
{
    return (ListLink*)PhyMemGetPageHandlerData(physPage, kind == RE_CODE_PAGE_KIND ? OWNER_CODE : OWNER_WINDOW, 0, 0);
}

u64 LargeMask()
{
    // Large pages span 4 MB under legacy paging and 2 MB with PAE, hence the two masks.
    const bool legacy = !(g_pRegsVTable->GetCr4(Vcpu()) & CR4_PAE);
    return legacy ? ~0x3FFFFFull : ~0x1FFFFFull;
}

// The attachment list of the current shadow context, null without one.
ListLink* ContextList(void** context)
{
    ShadowTable* root = MonState.PagingCache.Vcpu[Vcpu()].pCurrentRoot;
    *context = root;
    return root && root->pLowMad ? &root->pLowMad->CodePages : nullptr;
}

void FreeAttachment(ReCodePageAttachment* a)
{
    // An attachment sits on the context's list and on the record's list; leaving either link
    // behind would point into freed memory.
    ListRemove(&a->ContextLink);
    ListRemove(&a->PageLink);
    LookasideFree(a);
}

} // namespace

void ReAttachCodePage(ReCodePage* r, u32 access)
{
    void* context = nullptr;
    ListLink* list;
    // A global page needs one attachment, on its mode's list with a null context. Other pages get
    // one per shadow context in which they are used.
    if (r->Global) {
        if (!ListIsEmpty(&r->Attachments))
            return;
        list = r->Mode ? &r->Mode->CodePages : nullptr;
        context = nullptr;
    } else {
        list = ContextList(&context);
        for (ListLink* l = r->Attachments.pNext; l != &r->Attachments; l = l->pNext)
            if (LIST_ELEMENT(l, ReCodePageAttachment, PageLink)->Context == context)
                return;
    }
    if (!list)
        return;
    auto* a = (ReCodePageAttachment*)LookasideAlloc(&g_ReTranslator.m_Attachments);
    a->CodePage = r;
    a->Access = access;
    a->Context = context;
    // Keeps the list sorted by linear page: 0x2000 entering a list of 0x1000 and 0x3000 stops at
    // 0x3000 and is inserted before it.
    ListLink* at = list->pNext;
    while (at != list && LIST_ELEMENT(at, ReCodePageAttachment, ContextLink)->CodePage->LinearPage < r->LinearPage)
        at = at->pNext;
    ListInsertTail(at, &a->ContextLink);     // before `at`
    ListInsertHead(&r->Attachments, &a->PageLink);
}

// Window records (kind 2) are headers from their own list; code pages carry
// the block tail.
ReCodePage* ReNewPageRecord(u32 kind, u64 linearPage, u32 physPage, u32 entryFlags, u32 access)
{
    RE_TRANSLATOR& t = g_ReTranslator;
    ReCodePage* r;
    if (kind == RE_WINDOW_PAGE_KIND) {
        r = (ReCodePage*)LookasideAlloc(&t.m_WindowPages);
        ListInsertHead(&t.m_WindowRecords, &r->PoolLink);
    } else {
        r = (ReCodePage*)ReTrackedAlloc(&t.m_CodePages);
        ListInit(&r->SpillBlocks);
        ListInit(&r->Blocks);
        ListInit(&r->CrStampBlocks);
        for (ListLink& b : r->BlockHash)
            ListInit(&b);
        memset(r->TranslatedUnits, 0, sizeof r->TranslatedUnits);
    }
    ListInit(&r->Attachments);
    // Self-linked heads mean "not on a list"; the watch and group code tests for exactly that
    // state.
    ListInit(&r->GroupLink);
    ListInit(&r->GroupHeadLink);
    ListInit(&r->WatchLink);
    r->InUse = 0;
    r->PhysPage = physPage;
    r->LinearPage = linearPage;
    r->Global = (entryFlags & GPTE_G) != 0;
    r->Large = (entryFlags & GPTE_PS) != 0;
    r->Mode = CaCurrentMode();
    r->Kind = kind;
    const u32 bucket = HashOf(linearPage);
    // New records go to the front of their bucket.
    r->HashNext = g_ReCodePages.apHash[bucket];
    g_ReCodePages.apHash[bucket] = r;
    // Records from the same large page form a group: one head on m_LargeGroups, the others on the
    // head's GroupLink. With PAE, 0x601000 and 0x7FF000 both mask to 0x600000 and so share a
    // group.
    if (r->Large) {
        const u64 mask = LargeMask();
        ReCodePage* head = nullptr;
        for (ListLink* l = g_ReTranslator.m_LargeGroups.pNext; l != &g_ReTranslator.m_LargeGroups; l = l->pNext) {
            ReCodePage* h = LIST_ELEMENT(l, ReCodePage, GroupHeadLink);
            if ((h->LinearPage & mask) == (linearPage & mask)) {
                head = h;
                break;
            }
        }
        if (head)
            ListInsertHead(&head->GroupLink, &r->GroupLink);
        else
            ListInsertHead(&g_ReTranslator.m_LargeGroups, &r->GroupHeadLink);
    }
    r->AccessFlags = access;
    // Window records are allocated as headers only, so the fields set below must not be written
    // for them.
    if (kind == RE_WINDOW_PAGE_KIND)
        return r;
    r->Valid = 1;
    r->Cached = 0;
    r->WriteCount = 0;
    r->NextPage = nullptr;
    ReStatIncEnv(r->Global ? RE_ENV_G_PAGES_CREATED : RE_ENV_L_PAGES_CREATED);
    return r;
}

namespace {

// A plain member's GroupHeadLink stays self-linked from creation, which is what tells it from the
// head.
bool IsGroupHead(const ReCodePage* r) { return !ListIsPoisoned(&r->GroupHeadLink) && !ListIsEmpty(&r->GroupHeadLink); }

void LeaveGroup(ReCodePage* r)
{
    if (!IsGroupHead(r)) {
        ListRemove(&r->GroupLink);
        return;
    }
    ListRemove(&r->GroupHeadLink);
    if (ListIsEmpty(&r->GroupLink))
        return;
    // The first member heads the group now: the ring without the old head
    // is its member list.
    ReCodePage* first = LIST_ELEMENT(r->GroupLink.pNext, ReCodePage, GroupLink);
    ListRemove(&r->GroupLink);
    ListInsertHead(&g_ReTranslator.m_LargeGroups, &first->GroupHeadLink);
}

void UnhashRecord(ReCodePage* r)
{
    // Walks the addresses of the links rather than the records, so the bucket head and later links
    // are patched the same way.
    ReCodePage** at = &g_ReCodePages.apHash[HashOf(r->LinearPage)];
    while (*at && *at != r)
        at = &(*at)->HashNext;
    if (*at)
        *at = r->HashNext;
    // Tells ReFreeCodePage that the record has already left its bucket.
    r->HashNext = RE_NOT_IN_HASH;
}

// Deletes the record and what was translated from it.
void InvalidateRecord(ReCodePage* r) { ReInvalidateRange(r, RE_INVALIDATE_DELETE); }

void ActOnWrite(u32 page, u32 first, u32 last)
{
    ListLink* list = WatchList(page, RE_CODE_PAGE_KIND);
    if (!list)
        return;
    for (ListLink* l = list->pNext, *next; l != list; l = next) {
        // Read ahead, because handling the record can take it off this list or free it.
        next = l->pNext;
        ReCodePage* r = LIST_ELEMENT(l, ReCodePage, WatchLink);
        if (r->PhysPage != page)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@5.7(0x%x,0x%x)", page, r->PhysPage);
        // A write touching a translated unit makes the blocks stale, so the record is deleted.
        // Other writes are merely counted, and the count starts again at each lookup or finished
        // block.
        if (ReTestTranslated(r, first, last)) {
            ReStatIncEnv(RE_ENV_WRITES);
            InvalidateRecord(r);
        } else if (++r->WriteCount >= g_ReTranslator.m_uPwn) {
            const bool flat32 = (ReGetModeCode(r->Mode) & 0xA) == 0xA;
            // Unprotecting keeps the record and its blocks but ends the watch until LookupLocked
            // or ReFinishBlock protects the page again.
            if (flat32 && MonState.Param.iOsType == OS_TYPE_UNPROTECT_HOT)
                RePageUnprotect(r);
            else
                InvalidateRecord(r);
        }
    }
}

} // namespace

void ReCodePagesInit()
{
    SpinLockInit(&g_ReCodePages.Lock, kLockSite);
    SpinLockInit(&g_ReCodePages.QueueLock, kQueueSite);
    memset(g_ReCodePages.apHash, 0, sizeof g_ReCodePages.apHash);
    memset(g_ReCodePages.apCached, 0, sizeof g_ReCodePages.apCached);
    memset(g_ReCodePages.auCachedCr3, 0, sizeof g_ReCodePages.auCachedCr3);
    g_ReCodePages.uQueued = 0;
    g_ReCodePages.bQueueOverflow = 0;
}

// Returns 1 on success. On failure it returns 0 with `*physPage` and `*entryFlags` unchanged, and
// reports the fault only if `error` is given.
u32 ReTranslateLinear(u64 linear, u32 access, u32* physPage, u32* error, u32* entryFlags)
{
    u64 combined = 0;
    u32 fault = 0;
    if (!GuestPagingTranslate(linear, access, &combined, &fault)) {
        if (error)
            *error = fault;
        return 0;
    }
    *physPage = (u32)((combined & 0x000FFFFFFFFFF000ull) >> PAGE_SHIFT);
    *entryFlags = (u32)(combined & (GPTE_PS | GPTE_G));
    return 1;
}

ReCodePage* ReFindPageRecord(u32 kind, u64 linearPage, u32 physPage)
{
    ReCodePage** at = &g_ReCodePages.apHash[HashOf(linearPage)];
    ReCodePage** prev = nullptr;
    ReCodePage* r = *at;
    // One linear page can have several records, differing in physical page, mode or kind, so all
    // four must match.
    while (r && !(r->LinearPage == linearPage && r->PhysPage == physPage && r->Mode == CaCurrentMode() &&
                  r->Kind == kind)) {
        prev = at;
        at = &r->HashNext;
        r = *at;
    }
    if (r && prev) {
        // One step towards the head.
        ReCodePage* before = *prev;
        // Turns a, b, r into a, r, b, so records looked up often drift to the front of the bucket.
        // `prev` is the address of the link that pointed to b.
        before->HashNext = r->HashNext;
        r->HashNext = before;
        *prev = r;
    }
    return r;
}

namespace {

// Expects the caller to hold g_ReCodePages.Lock.
ReCodePage* LookupLocked(u64 linear, u32 create, u32* error)
{
    const u32 vcpu = Vcpu();
    // Draining the queue first keeps the lookup from returning a record that an already queued
    // write has made stale.
    if (vcpu == 0)
        ReProcessWatchedWrites();
    const u32 access = GetGuestCpl(vcpu) == 3 ? RE_ACCESS_FETCH | RE_ACCESS_USER : RE_ACCESS_FETCH;
    const bool paging = (g_pRegsVTable->GetCr0(vcpu) & CR0_PG) != 0;
    u32 page, flags = 0;
    if (!paging) {
        // Without paging the linear address is physical, apart from the A20 line, which the mask
        // applies to the page number.
        page = (u32)(linear >> PAGE_SHIFT) & AtomicReadRelaxed(&MonState.System.uLineA20PhyPageIndexMask);
        if (PhyMemFindRange(page) == &OutPhyMemRange)
            return nullptr;
    } else if (!ReTranslateLinear(linear, access, &page, error, &flags)) {
        return nullptr;
    }
    const u64 linearPage = linear & ~(u64)(PAGE_SIZE - 1);
    ReCodePage* r = ReFindPageRecord(RE_CODE_PAGE_KIND, linearPage, page);
    // The guest may have changed the G bit in its page tables since the record was made.
    if (r)
        r->Global = (flags & GPTE_G) != 0;
    // ReValidatePage returns 0 after deleting the record, so the pointer must be dropped and a new
    // record made.
    if (r && !r->Valid && create && !ReValidatePage(r))
        r = nullptr;
    if (!r)
        r = ReNewPageRecord(RE_CODE_PAGE_KIND, linearPage, page, flags, access);
    if (paging)
        ReAttachCodePage(r, access);
    r->InUse = 1;
    r->WriteCount = 0;
    // Covers new records as well as those unprotected after too many writes.
    if (ListIsEmpty(&r->WatchLink))
        RePageProtect(r);
    return r;
}

} // namespace

ReCodePage* ReLookupCodePage(u32, u64 linear, u32 create, u32* error)
{
    SpinLockAcquire(&g_ReCodePages.Lock, kLockSite);
    ReCodePage* r = LookupLocked(linear, create, error);
    SpinLockRelease(&g_ReCodePages.Lock, kLockSite);
    return r;
}

ReCodePage* ReGetCodePageCached(u32 cache, u32 vcpu, u64 linear)
{
    if (cache >= RE_FAST_CACHES || vcpu >= MAX_VCPUS)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@5.30(%u,%u)", cache, vcpu);
    ReCodePagesState& s = g_ReCodePages;
    const u64 cr3 = g_pRegsVTable->GetCr3(vcpu) & ~CR3_CACHE_BITS;
    SpinLockAcquire(&s.Lock, kLockSite);
    ReCodePage* r = s.apCached[cache][vcpu];
    // The slot is good only for the same CR3 and the same page. With LinearPage 0x401000, address
    // 0x401234 XORs to 0x234 and hits, while 0x402000 gives 0x3000 and misses.
    if (cr3 != s.auCachedCr3[cache][vcpu] || !r || (linear ^ r->LinearPage) >= PAGE_SIZE || !r->InUse) {
        s.auCachedCr3[cache][vcpu] = cr3;
        // Cleared before the lookup, because the lookup can delete this very record.
        if (r)
            r->Cached = 0;
        r = LookupLocked(linear, 1, nullptr);
        s.apCached[cache][vcpu] = r;
        if (r)
            r->Cached = 1;
    }
    SpinLockRelease(&s.Lock, kLockSite);
    return r;
}

void ReCodePageDetachAll(ReCodePage* r)
{
    // A record not in use must not have attachments left.
    if (!r->InUse && !ListIsEmpty(&r->Attachments))
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@5.17(%#p)", (void*)(uptr)r->LinearPage);
    while (!ListIsEmpty(&r->Attachments))
        FreeAttachment(LIST_ELEMENT(r->Attachments.pNext, ReCodePageAttachment, PageLink));
}

void RePageProtect(ReCodePage* r)
{
    // A linked WatchLink means the page is already watched, so repeated calls do nothing.
    if (!ListIsEmpty(&r->WatchLink))
        return;
    if (r->PhysPage == PHY_NO_PAGE)
        AbortRaw(MON_SOURCE_FILE, __LINE__,
                 "RePageProtect: try to protect page [addr=%#p] with undefined phy index",
                 (void*)(uptr)r->LinearPage);
    const bool code = r->Kind == RE_CODE_PAGE_KIND;
    ListLink* list = WatchList(r->PhysPage, r->Kind);
    // Records of several linear addresses can share one physical page. The first one registers the
    // handler and sets up the list in its data; later ones just join. Window pages register
    // without a callback or write protection.
    if (!list || ListIsEmpty(list)) {
        list = (ListLink*)PhyMemRegisterPageHandler(r->PhysPage, code ? OWNER_CODE : OWNER_WINDOW, 0,
                                                    code ? WATCH_FLAGS : 0, code ? ReWriteWatchHandler : nullptr,
                                                    0, code ? PHY_HANDLER_ARMED : 0, 0, PAGE_SIZE);
        if (!list)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "RePageProtect: no handler for page %#x", r->PhysPage);
        ListInit(list);
        PhyMemSetPageFlags(r->PhysPage, code ? PHY_PAGE_RE_CODE : PHY_PAGE_RE_WINDOW);
    }
    ListInsertHead(list, &r->WatchLink);
}

void RePageUnprotect(ReCodePage* r)
{
    if (r->PhysPage == PHY_NO_PAGE)
        AbortRaw(MON_SOURCE_FILE, __LINE__,
                 "RePageUnprotect: try to unprotect page [addr=0x%x] with undefined phy index", (u32)r->LinearPage);
    ListRemove(&r->WatchLink);
    // Must be self-linked again, since an empty WatchLink is how the other functions recognize an
    // unwatched record.
    ListInit(&r->WatchLink);
    ListLink* list = WatchList(r->PhysPage, r->Kind);
    // The last record to leave removes the handler, and the list head goes with it, so `list` must
    // not be used after that.
    if (list && ListIsEmpty(list)) {
        const bool code = r->Kind == RE_CODE_PAGE_KIND;
        PhyMemClearPageFlags(r->PhysPage, code ? PHY_PAGE_RE_CODE : PHY_PAGE_RE_WINDOW);
        PhyMemUnregisterPageHandler(r->PhysPage, code ? OWNER_CODE : OWNER_WINDOW, 0, 0, PAGE_SIZE);
    }
}

namespace {

// Visits the map bytes of units first..last: fn(byte index, mask).
template <typename Fn> void ForUnits(u64 first, u64 last, Fn fn)
{
    // Units 5 to 10 visit byte 0 with mask 0xE0 and byte 1 with mask 0x07; units 2 to 4 visit byte
    // 0 with 0x1C. Only page offsets count, so both ends must lie in the same page. A true result
    // from `fn` stops the walk.
    const u32 a = (u32)(first & (PAGE_SIZE - 1)) / RE_TRANSLATED_UNIT;
    const u32 b = (u32)(last & (PAGE_SIZE - 1)) / RE_TRANSLATED_UNIT;
    if (a > b)
        return;
    for (u32 i = a / 8; i <= b / 8; i++) {
        u32 mask = 0xFF;
        if (i == a / 8)
            mask &= 0xFFu << (a % 8);
        if (i == b / 8)
            mask &= (2u << (b % 8)) - 1;
        if (fn(i, (u8)mask))
            return;
    }
}

} // namespace

void ReMarkTranslated(ReCodePage* r, u64 first, u64 last)
{
    ForUnits(first, last, [&](u32 i, u8 mask) {
        r->TranslatedUnits[i] |= mask;
        return false;
    });
}

// Works in whole units, so a write beside translated code but within the same unit counts as a
// hit.
u32 ReTestTranslated(const ReCodePage* r, u64 first, u64 last)
{
    u32 hit = 0;
    ForUnits(first, last, [&](u32 i, u8 mask) { return (hit = (r->TranslatedUnits[i] & mask) != 0) != 0; });
    return hit;
}

// A Fletcher-style pair of running sums over 16-bit words. The range is widened to even addresses:
// 0x1001 with length 2 reads 0x1000 to 0x1003. ReFinishBlock stores just the low 16 bits, so any
// comparison with that value must cut the result the same way.
u32 ReChecksumGuest(u64 linear, u32 length)
{
    u64 at = linear & ~1ull;
    const u64 end = (linear + length + 1) & ~1ull;
    u32 s1 = 0xFFFF, s2 = 0xFFFF;
    u16 words[CHECKSUM_PIECE_WORDS];
    while (at < end) {
        const u32 n = (u32)((end - at) / 2 < CHECKSUM_PIECE_WORDS ? (end - at) / 2 : CHECKSUM_PIECE_WORDS);
        if (ReadGuestLinear(at, words, n * 2) != 0)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@28.5");
        for (u32 i = 0; i < n; i++) {
            s1 += words[i];
            s2 += s1;
        }
        // Folds the carries back into the low halves so that the next piece cannot overflow.
        s1 = (s1 & 0xFFFF) + (s1 >> 16);
        s2 = (s2 & 0xFFFF) + (s2 >> 16);
        at += n * 2;
    }
    return ((s2 + (s2 >> 16)) << 16) | (s1 + (s1 >> 16));
}

void ReFreeCodePage(ReCodePage* r)
{
    ReCodePagesState& s = g_ReCodePages;
    // Caches of several VCPUs may hold the record, while Cached tells only
    // of the last one that took it: all are looked at.
    for (u32 c = 0; c < RE_FAST_CACHES; c++)
        for (u32 v = 0; v < MAX_VCPUS; v++)
            if (s.apCached[c][v] == r)
                s.apCached[c][v] = nullptr;
    if (!ListIsEmpty(&r->WatchLink))
        RePageUnprotect(r);
    if (r->HashNext != RE_NOT_IN_HASH)
        UnhashRecord(r);
    if (r->Large)
        LeaveGroup(r);
    ReCodePageDetachAll(r);
    if (r->Kind == RE_WINDOW_PAGE_KIND) {
        // ReNewPageRecord linked window records into m_WindowRecords by hand, so they are unlinked
        // by hand here; code pages go back through their tracked pool.
        ListRemove(&r->PoolLink);
        LookasideFree(r);
        return;
    }
    ReStatIncEnv(RE_ENV_PAGES_DELETED);
    ReTrackedFree(&g_ReTranslator.m_CodePages, r);
}

// Frees the records directly, without ReInvalidateRange, so blocks on these pages are not handled
// here.
void ReFreeAllCodePages()
{
    ReUnmapAllWindowPages();
    ListLink* live = &g_ReTranslator.m_CodePages.Live;
    while (!ListIsEmpty(live))
        ReFreeCodePage(LIST_ELEMENT(live->pNext, ReCodePage, PoolLink));
}

// Records are matched by their mode pointer, so those of a mode going away must be removed or they
// would keep pointing to it.
void ReDropModePages(CaMode* mode)
{
    if (!mode || !g_ReTranslator.m_bReInitialized)
        return;
    ListLink* live = &g_ReTranslator.m_CodePages.Live;
    for (ListLink* l = live->pNext, *next; l != live; l = next) {
        next = l->pNext;
        ReCodePage* r = LIST_ELEMENT(l, ReCodePage, PoolLink);
        if (r->Mode == mode)
            ReInvalidateRange(r, RE_INVALIDATE_DELETE);
    }
    ListLink* windows = &g_ReTranslator.m_WindowRecords;
    for (ListLink* l = windows->pNext, *next; l != windows; l = next) {
        next = l->pNext;
        ReCodePage* r = LIST_ELEMENT(l, ReCodePage, PoolLink);
        if (r->Mode == mode)
            ReUnmapWindowPage(r, 0);
    }
}

// Runs under the physical-memory code's range lock: queues the write for
// VCPU 0 and changes nothing else.
u32 ReWriteWatchHandler(u32 page, u32 offset, void*, u32 length, u32 access, void* ownerData)
{
    if (access != PHY_ACCESS_WRITE && access != PHY_ACCESS_CHANGED)
        return 0;
    if (!ownerData)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@5.6(0x%x)", page);
    ReCodePagesState& s = g_ReCodePages;
    const u32 first = access == PHY_ACCESS_CHANGED ? 0 : offset;
    // A write of 4 bytes at offset 0x10 is queued as 0x10 to 0x13. A change notice covers the
    // whole page, and a zero length extends to the page end.
    const u32 last = access == PHY_ACCESS_CHANGED || !length ? PAGE_SIZE - 1 : offset + length - 1;
    SpinLockAcquire(&s.QueueLock, kQueueSite);
    if (s.uQueued < sizeof s.aQueue / sizeof s.aQueue[0])
        s.aQueue[s.uQueued++] = {page, first, last};
    else
        s.bQueueOverflow = 1;
    SpinLockRelease(&s.QueueLock, kQueueSite);
    return 0;
}

void ReProcessWatchedWrites()
{
    ReCodePagesState& s = g_ReCodePages;
    for (;;) {
        SpinLockAcquire(&s.QueueLock, kQueueSite);
        const u32 overflow = s.bQueueOverflow;
        const u32 n = s.uQueued;
        if (!n && !overflow) {
            SpinLockRelease(&s.QueueLock, kQueueSite);
            return;
        }
        // Takes the newest entry first. On overflow with an empty queue slot 0 is copied but not
        // used.
        auto entry = s.aQueue[n ? n - 1 : 0];
        if (overflow)
            s.bQueueOverflow = 0, s.uQueued = 0;
        else
            s.uQueued = n - 1;
        // Released before acting: the handler takes QueueLock under the range lock, and deleting
        // or unprotecting pages calls into the physical-memory code.
        SpinLockRelease(&s.QueueLock, kQueueSite);
        if (overflow) {
            // Too many writes to tell apart: nothing translated is trusted.
            ListLink* live = &g_ReTranslator.m_CodePages.Live;
            while (!ListIsEmpty(live))
                ReInvalidateRange(LIST_ELEMENT(live->pNext, ReCodePage, PoolLink), RE_INVALIDATE_DELETE);
            // Loops again rather than returning, to pick up writes queued while the pages were
            // being deleted.
            continue;
        }
        ActOnWrite(entry.uPage, entry.uFirst, entry.uLast);
    }
}

} // namespace Mon
