// The CR3 cache: per VCPU, recently used pairs of a guest CR3 and the CR3
// of its shadow root, offered to the processor as VT-x CR3-target values so
// that switching between them needs no exit. The records lie in the area
// shared with the guest's paravirtualisation driver, which turns the cache
// on.
//
// Least form: the cache is never available; the VT-x back end reads and
// marks the records through these calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 CR3_CACHE_MAX_ENTRIES = 4;
// Bit 0 of an entry's guest CR3: the entry is empty.
constexpr u64 CR3_CACHE_ENTRY_EMPTY = 0x1;

struct Cr3CacheEntry {
    u64 uGuestCr3;
    u64 uShadowCr3;
};

struct Cr3CacheRecord {
    u32 uNextVictim;
    u32 uChanged;       // the entries changed since the target list was written
    u8 _rsv08[8];
    u32 uLocked;
    u32 uCount;
    Cr3CacheEntry aEntries[CR3_CACHE_MAX_ENTRIES];
};
MON_CHECK_OFFSET(Cr3CacheRecord, uCount, 20);
MON_CHECK_OFFSET(Cr3CacheRecord, aEntries, 24);

// At VT-x start-up with the number of CR3-target values the processor
// offers; 1 when the cache is available.
u32 Cr3CacheInit(u32 targets);
// Entries per VCPU (0 while the cache is not available).
u32 Cr3CacheEntries();
// The VCPU's record while the cache is on, else null.
Cr3CacheRecord* Cr3CacheRecordOf(u32 vcpu);
// The guest CR3 whose shadow root has this CR3 ("PANIC@39.4" when none).
u64 Cr3CacheGetGuestCr3(u32 vcpu, u64 shadowCr3);

} // namespace Mon
