// The types of Cr3Cache.h, by value in monitor state: the prototypes stay
// in Cr3Cache.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/DpcState.h"

namespace Mon {

struct ShadowTable;

constexpr u32 CR3_CACHE_MAX_ENTRIES = 4;
// Bit 0 of an entry's guest CR3: the entry is empty.
constexpr u64 CR3_CACHE_ENTRY_EMPTY = 0x1;
// Cr3CacheGetGuestCr3 found no entry for the shadow CR3.
constexpr u64 CR3_CACHE_MISS = ~0ull;
// Where the copy of a VCPU's record lies in the paravirtualisation area.
constexpr u32 CR3_CACHE_SHARE_BASE = 0x90;
constexpr u32 CR3_CACHE_SHARE_STRIDE = 128;

struct Cr3CacheEntry {
    u64 uGuestCr3;
    u64 uShadowCr3;
};

struct Cr3CacheRecord {
    u32 uNextVictim;
    u32 uChanged;       // the entries changed since the target list was written
    u8 _rsv08[8];
    u32 uLocked;        // the driver's: while nonzero no entry is added
    u32 uCount;
    Cr3CacheEntry aEntries[CR3_CACHE_MAX_ENTRIES];
};
MON_CHECK_OFFSET(Cr3CacheRecord, uLocked, 16);
MON_CHECK_OFFSET(Cr3CacheRecord, uCount, 20);
MON_CHECK_OFFSET(Cr3CacheRecord, aEntries, 24);

struct Cr3CacheState {
    u32 bAvailable;
    u32 bEnabled;
    u32 uEntries;                        // per VCPU: min(CR3-target values, 4)
    Cr3CacheRecord Records[MAX_VCPUS];   // the monitor's own
    DpcRecord ClearTargetsDpc[MAX_VCPUS];
};

} // namespace Mon
