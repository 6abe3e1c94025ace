// Guest code pages: one record per guest linear page the translator took
// code from, per translation mode, with the physical page behind it, the
// shadow contexts it was looked up in, a map of its translated bytes and a
// write watch on the physical page.
//
// Lookups come from VCPU 0's translator and from the fast system-call paths
// of every VCPU, and the write watch fires on whichever VCPU wrote: the
// records are kept under ReCodePageLock, and a write to a watched page is
// queued by the watch and acted on by VCPU 0, which alone runs translated
// code (the watch runs where the physical-memory code holds its range lock,
// so it may change no protection itself).
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

struct CaMode;

constexpr u32 RE_CODE_PAGE_KIND = 1;
constexpr u32 RE_WINDOW_PAGE_KIND = 2;
constexpr u32 RE_BLOCK_HASH_BUCKETS = 16;
constexpr u32 RE_CODE_PAGE_HASH = 2048;
constexpr u32 RE_TRANSLATED_UNIT = 4;
// Access flags of a code page's lookup.
constexpr u32 RE_ACCESS_FETCH = 0x10;
constexpr u32 RE_ACCESS_USER = 0x04;
// PhyPageInfo flags of watched pages.
constexpr u32 PHY_PAGE_RE_CODE = 0x400;
constexpr u32 PHY_PAGE_RE_WINDOW = 0x2000;

struct ReCodePage {
    ListLink PoolLink;
    ListLink Attachments;       // ReCodePageAttachment PageLink, newest first
    ListLink GroupLink;         // member: in its head's list; head: the member list
    ListLink GroupHeadLink;     // heads: in the global list of large-page groups
    u64 LinearPage;
    ReCodePage* HashNext;       // RE_NOT_IN_HASH when not in the hash
    CaMode* Mode;
    ListLink WatchLink;         // in the physical page's watch list
    u32 PhysPage;
    u32 AccessFlags;
    u32 Kind;
    u32 InUse;
    u32 Global;
    u32 Large;
    // Kind 1 only.
    ListLink SpillBlocks;
    ReCodePage* NextPage;
    ListLink Blocks;
    ListLink BlockHash[RE_BLOCK_HASH_BUCKETS];
    ListLink CrStampBlocks;
    u8 TranslatedUnits[PAGE_SIZE / RE_TRANSLATED_UNIT / 8];
    u32 Valid;
    u32 WriteCount;
    u32 Cached;
};
// Window records (kind 2) are the fields before the kind 1 tail.
constexpr u32 RE_CODE_PAGE_HEADER_SIZE = __builtin_offsetof(ReCodePage, SpillBlocks);
#define RE_NOT_IN_HASH (reinterpret_cast<::Mon::ReCodePage*>(static_cast<::Mon::uptr>(0xFFFFFFFF)))

struct ReCodePageAttachment {
    ReCodePage* CodePage;
    ListLink ContextLink;       // in the context's list, sorted by LinearPage
    ListLink PageLink;          // in the record's Attachments
    void* Context;              // the shadow context; null for a global page
    u32 Access;
};

// The fast system-call paths' caches.
enum ReFastCache : u32 {
    RE_FAST_SYSENTER = 0,
    RE_FAST_INT80 = 1,
    RE_FAST_CACHES = 2,
};

struct ReCodePagesState {
    SpinLock Lock;              // the records, their indexes and the caches
    ReCodePage* apHash[RE_CODE_PAGE_HASH];
    ReCodePage* apCached[RE_FAST_CACHES][MAX_VCPUS];
    u64 auCachedCr3[RE_FAST_CACHES][MAX_VCPUS];
    // Writes the watch queued for VCPU 0.
    SpinLock QueueLock;         // a leaf: held for the queue alone
    u32 uQueued;
    u32 bQueueOverflow;
    struct {
        u32 uPage;
        u32 uFirst;
        u32 uLast;
    } aQueue[64];
};
extern ReCodePagesState g_ReCodePages;

void ReCodePagesInit();
// A new record of either kind, hashed and in its large-page group.
ReCodePage* ReNewPageRecord(u32 kind, u64 linearPage, u32 physPage, u32 entryFlags, u32 access);
// The record of the kind for the page in the current mode, moved one step
// towards its hash chain's head; null when none.
ReCodePage* ReFindPageRecord(u32 kind, u64 linearPage, u32 physPage);
// Attaches the record to the current shadow context (a global one once).
void ReAttachCodePage(ReCodePage* page, u32 access);
ReCodePage* ReLookupCodePage(u32 reason, u64 linear, u32 create, u32* error);
ReCodePage* ReGetCodePageCached(u32 cache, u32 vcpu, u64 linear);
u32 ReTranslateLinear(u64 linear, u32 access, u32* physPage, u32* error, u32* entryFlags);
void ReCodePageDetachAll(ReCodePage* page);
void RePageProtect(ReCodePage* page);
void RePageUnprotect(ReCodePage* page);
void ReMarkTranslated(ReCodePage* page, u64 first, u64 last);
u32 ReTestTranslated(const ReCodePage* page, u64 first, u64 last);
u32 ReChecksumGuest(u64 linear, u32 length);
void ReFreeCodePage(ReCodePage* page);
void ReFreeAllCodePages();
void ReDropModePages(CaMode* mode);
u32 ReWriteWatchHandler(u32 page, u32 offset, void* data, u32 length, u32 access, void* ownerData);
// Unmaps the record of an attachment (its shadow tables went, or its
// mapping changed).
void ReInvalidateCodePage(ReCodePageAttachment* attachment);
// Unmaps every record of an attachment list whose linear page no longer maps
// as it was translated.
void ReRevalidateCodePageList(ListLink* list);
// A guest INVLPG of the page: its code pages are unmapped, to be
// revalidated at their next lookup.
void ReFlushLinearPage(u64 linear);
// Guest pages mapped into lent pages of the cache window (kind 2): maps the
// guest's page at a window address for a fault with that error code (1
// mapped, 0 not the translator's); removes a record's mappings when the
// mask is 0 or meets the accesses it was mapped for; drops one context's.
u32 ReMapWindowPage(u64 linear, u32 error);
void ReUnmapWindowPage(ReCodePage* page, u32 accessMask);
void ReDropWindowAttachment(ReCodePageAttachment* attachment);
// Before the cache's own pages are mapped back (flush, release).
void ReUnmapAllWindowPages();
// VCPU 0 acts on the writes the watch queued; ReCodePageLock held.
void ReProcessWatchedWrites();

} // namespace Mon
