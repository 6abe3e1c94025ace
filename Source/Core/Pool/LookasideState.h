// The types of Lookaside.h, by value in monitor state: the prototypes stay
// in Lookaside.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

constexpr u32 LOOKASIDE_ZERO_OBJECTS = 0x1;   // else objects arrive filled with 0x5B

constexpr u8 LOOKASIDE_FREE_FILL = 0x5C;
constexpr u8 LOOKASIDE_ALLOC_FILL = 0x5B;
constexpr u64 LOOKASIDE_GUARD = 0x5D5D5D5D5D5D5D5Dull;

// Evicts an object: the callback must free it (LookasideFree).
using LookasideEvictFn = void (*)(void* object, u32 reason);

// The per-VCPU object caches of the format are left out: no list in the
// monitor enables them, so allocation and release always work on the pages.
struct Lookaside {
    SpinLock lock;                 // pList->lock: the list and its pages
    u16 uSlotSize;
    u8 uPool;
    u8 uFlags;
    u8 uObjsPerPage;
    u8 uListId;                    // printed in the list's abort messages
    u16 uHeaderSize;
    u16 uUsableBytes;
    u16 uMapOffset;
    u16 uMaxSlots;
    u32 uAlignment;
    ListLink PartialPages;         // pages with a free slot
    ListLink FullPages;
    ListLink LruPages;             // unpinned pages, least recently used first
    LookasideEvictFn pfnCallback;
    void* pReclaiming;             // the page a shrink is emptying
    u32 uPagesKept;                // floor of a shrink
    u32 uPageCount;
    Lookaside* pNext;              // chain of all lists, under LA_list_lock
};

} // namespace Mon
