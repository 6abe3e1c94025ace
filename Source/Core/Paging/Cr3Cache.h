// The CR3 cache: per VCPU, recently used pairs of a guest CR3 and the CR3
// of its shadow root, offered to the processor as VT-x CR3-target values so
// that switching between them needs no exit. The guest's paravirtualisation
// driver turns it on and reads a copy of each VCPU's record in the area it
// shares with the monitor; the record the monitor decides by, and whose
// values reach the VMCS, is the monitor's own.
#pragma once

#include "Core/Paging/Cr3CacheState.h"

namespace Mon {

// At VT-x start-up with the number of CR3-target values the processor
// offers; 1 when the cache is available.
u32 Cr3CacheInit(u32 targets);
void Cr3CacheEnable();
void Cr3CacheDisable();
// Entries per VCPU (0 while the cache is not available).
u32 Cr3CacheEntries();
// The VCPU's record while the cache is on, else null.
Cr3CacheRecord* Cr3CacheRecordOf(u32 vcpu);
// The current VCPU now runs on this root.
void Cr3CacheInsert(ShadowTable* root);
// Empties the current VCPU's entries.
void Cr3CacheFlush();
// A running VCPU has an entry (emptied or not) for the guest CR3.
u32 Cr3CacheIsCached(u64 guestCr3);
// The guest CR3 whose shadow root has this CR3, CR3_CACHE_MISS when no
// entry of the VCPU names it or the shadow page cache holds another root
// for it.
u64 Cr3CacheGetGuestCr3(u32 vcpu, u64 shadowCr3);
// The root's guest table was written: its entries are marked empty.
void Cr3CacheInvalidateRoot(ShadowTable* root);
void Cr3CacheDump(u32 vcpu);
void Cr3CacheClearTargetsDpc(u64 argument);

} // namespace Mon
