// The translation cache's page descriptors and fill state.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"

namespace Mon {

constexpr u32 RE_CACHE_GRANULE = 64;
constexpr u32 RE_CACHE_GRANULES = PAGE_SIZE / RE_CACHE_GRANULE;
// The largest cache: ReGetCacheSize of one VCPU.
constexpr u32 RE_CACHE_MAX_PAGES = (0x37F000 - 0x2000) / PAGE_SIZE;

// ReCachePage uFlags.
constexpr u32 RE_CACHE_PAGE_LENT = 0x1;
constexpr u32 RE_CACHE_PAGE_USED = 0x2;

struct ReRecovEntry;

struct ReCacheSlot {
    ListLink Entries;           // entries whose piece starts here, newest first
    u32 cbTail;                 // bytes here of a piece from an earlier granule, 0 when none
};

struct ReCachePage {
    ReCacheSlot aSlots[RE_CACHE_GRANULES];
    ListLink AttachedEntries;   // of a lent page
    ReRecovEntry* pSpanning;    // the piece from the previous page that ends here
    u32 uFlags;
};

struct ReCacheState {
    u64 uMonBase;
    u64 uFill;                  // monitor-side, next free byte
    u64 uGuestBase;             // in the frames window; 0xFFFFFFFF once released
    u32 uSize;                  // bytes, whole pages
    u32 uLentPages;
    const u64* pHostPages;      // the cache's host pages
};

} // namespace Mon
