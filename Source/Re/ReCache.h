// The translation cache: its size, which the monitor layout and the buffer
// declarations need before the translator starts, and its allocator. Pieces
// are placed by bumping a fill pointer; each gets a recovery entry indexed
// by the 64-byte granule it starts in, so that the piece at any cache
// address is found from one page's descriptor.
#pragma once

#include "MonTypes.h"
#include "Re/ReCacheState.h"
#include "Std/List.h"

namespace Mon {

struct ReRecovEntry;

// Whether the translator may run at all: not under AMD-V, not switched off
// by the host's capability word or by "kernel.re.enable".
bool ReUsable();
// Bytes of the translation cache, 0 when the translator cannot be used.
u32 ReGetCacheSize();

// Allocation statuses.
enum ReCacheStatus : u32 {
    RE_CACHE_OK = 0,
    RE_CACHE_FULL = 1,
    RE_CACHE_MOVED_64K = 2,     // the fill pointer moved to the next 64 KB boundary
    RE_CACHE_MOVED_LENT = 3,    // the fill pointer moved past lent pages
    RE_CACHE_NOT_BLOCK_CODE = 4,
};

// Value words of the allocating callers.
constexpr u16 RE_CACHE_VALUE_STUB = 0x10;
constexpr u16 RE_CACHE_VALUE_SYSCALL = 0x20;
constexpr u16 RE_CACHE_VALUE_CODE = 0x30;

extern ReCachePage g_ReCachePages[RE_CACHE_MAX_PAGES];

// Sets the cache up at monitor-side base `monBase` and guest-side base
// `guestBase`, `size` bytes (whole pages), empty.
void ReCacheInit(u64 monBase, u64 guestBase, u32 size, const u64* hostPages);
u32 ReCacheCheckSpace(u32 size);
u32 ReCacheAlloc(u64* place, u32 size, ListLink* owner, u64 guestLinear, u8 kind, u16 value);
void ReCacheFreeEntry(ReRecovEntry* entry);
void ReCacheFreePage(u32 page);
void ReCacheReset();
u32 ReCacheLendPage(u64 guestSideAddress);
// Maps the cache's own pages (not lent ones) at their window addresses in
// every monitor context.
void ReCacheMapWindow(u32 firstPage, u32 count);
u32 ReCacheAttachPage(u64 guestSideAddress, ListLink* owner, u16 value);
u32 ReIsBlockCodeAddress(u64 guestSideAddress);
u32 ReIsPageLent(u64 guestSideAddress);
// Whether a guest-side address lies in the cache, and its monitor side.
bool ReIsCacheAddress(u64 guestSideAddress);
u64 ReCacheGuestToMon(u64 guestSideAddress);

} // namespace Mon
