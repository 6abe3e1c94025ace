// The shadow page cache: the shadow tables that mirror the guest's page
// tables under one paging-mode key, their entries, the per-VCPU roots, the
// shadow page-fault handler and the guest CR3 load.
#pragma once

#include "Core/Paging/PagingCacheState.h"

namespace Mon {

void PagingCacheLockAcquire(const char* site);
void PagingCacheLockRelease(const char* site);
bool PagingCacheLockHeld();

// --- start-up and settings --------------------------------------------------

u32 PagingCacheIsAvailable();
void PagingCacheInit();
void PagingCacheCreateIdentityRoot(u32 vcpu);

// --- creation and fill ---------------------------------------------------------

// Guest table by page number: flag SHADOW_FIND_BY_PAGE in creation flags
// is not used; the page form passes the page and offset 0.
ShadowTable* ShadowTableFindOrCreate(u32 level, u64 guestTable, u32 flags, u32 offset, u32* retry);
ShadowTable* ShadowTableFindOrCreatePage(u32 level, u32 guestPage, u32* retry);
ShadowTable* ShadowTableFindOrCreateLarge(u32 level, u32 guestPage, u64 largePde);
u32 ShadowTableLinkChild(u32 childLevel, ShadowTable* parent, ShadowTable* child, u64 linear, u64 guestEntry,
                         u32 writable, u32 index);
u32 ShadowTableMapPage(u64 linear, ShadowTable* table, u64 guestPte, u32 write, u32 index);
// The entry record for an index, its chunk allocated on first use.
ShadowEntry* ShadowTableEntrySlot(ShadowTable* table, u32 index);
// The filled entry at an index, or null.
ShadowEntry* ShadowTableEntryAt(ShadowTable* table, u32 index);
// Drops one filled entry: its monitor mapping, its lists.
void ShadowEntryDrop(ShadowEntry* entry);
// Fills an entry (the guest value, its place, the monitor mapping's offset
// from the monitor base) at the head of its owner's list; then its target:
// the child table, whose referencing chain it heads, or the guest page,
// whose mapping chain it heads.
void ShadowEntryFill(ShadowEntry* entry, ShadowTable* owner, u64 guestEntry, u32 index, u32 mapping);
void ShadowEntrySetChild(ShadowEntry* entry, ShadowTable* child);
void ShadowEntrySetPage(ShadowEntry* entry, u32 page, PhyPageInfo* info);

// --- faults, lookup, CR3 -------------------------------------------------------

// Per VCPU: the page and access of the last shadow page fault the handler
// sent to emulation ((linear & ~0xFFF) | access), -1 when none.
extern volatile u64 ShadowFaultKey[MAX_VCPUS];

// Resolves a fault at a guest linear address: fills shadow entries, or
// says why it cannot (the guest page in *guestPage; for GENERATE_EXC the
// guest's #PF error code in *guestError). Call with interrupts enabled.
u32 PagingCacheHandleFault(u64 linear, u64* guestPage, u32 access, u32* guestError);
u32 PagingCacheLookup(u64 linear, u64* entry);
u32 PagingGetModeKey(u32 vcpu);
// The guest loaded CR3: the root for it becomes the current VCPU's (clears
// the VCPU's CR3 request).
void PagingCacheLoadCr3();
void PagingCacheSwitchMode(u32 vcpu);
u64 PagingCacheGetRootCr3(u64 guestCr3);
// Switches the monitor context to the current VCPU's shadow root; the
// caller holds PagingCacheLock.
void PagingActivateVcpuRoot();
ShadowTable* PagingFindShadowRootByCr3(u64 guestCr3);
void ShadowTableDropMappings(ShadowTable* table, u32 all);
// Installs a root as the calling VCPU's current root.
void PagingInstallRoot(ShadowTable* root);

// --- flushes and freeing -----------------------------------------------------

// The guest flushed its whole TLB: the current root keeps the entries its
// guest tables still hold.
void PagingCacheFlushCurrentRoot();
// Unmaps the translator's code pages of the root (and the global ones when
// asked) whose linear pages no longer map as they were translated.
void PagingRevalidateRootCodePages(u32 includeGlobal, ShadowTable* root);
// The guest invalidated the page of this linear address: the shadow
// entries of its walk in written tables and its leaf go, and the TLBs
// forget it.
void PagingCacheInvlpg(u64 linear);
void GuestInvlpg(u64 linear);
// Drops the shadow entries mapping a linear range below a root: the pages
// covered (a range running past the root's span stops at its end).
u32 PagingCacheInvalidateRange(ShadowTable* root, u64 linear, u32 count);
// The entry at this index in every other written shadow table of the same
// guest table page.
void ShadowTableDropSiblingEntries(ShadowTable* table, u32 index);
// Frees the shadow tables that mirror a guest page under the current mode
// key (those in use stay). PagingCacheLock held.
void PagingSyncPageMappings(u32 page);
// Writes a guest table entry of the current mode's size through the page
// handlers.
u32 GuestPagingWritePte(u64 physical, u64 value);
// Empties (full) or re-validates a root; null: the current one.
void PagingFlushShadowRoot(ShadowTable* root, u32 full);
// The paging mode changed: the root for the guest's mode and CR3, empty.
void PagingCacheResyncCurrentRoot(u32 vcpu);
// Hardware-assisted execution starts on the VCPU (the mode-dependent
// monitor areas leave its shadow roots) or ends (they come back).
void PagingCacheUnmapModeMads(u32 vcpu);
void PagingCacheMapModeMads(u32 vcpu);
u32 ShadowTableFree(ShadowTable* table);
void PagingCacheFreeAll();
void PagingCacheReleaseDead();
void PagingCacheReclaimQuarter(u64 argument);
void PagingCacheReclaimIdle(u64 argument);
// Whether a shadow PTE mapping the guest page had its accessed bit set;
// those bits are cleared. PagingCacheLock held.
u32 PagingCacheTestAndClearAccessed(u32 page);

// --- identity mapping while guest paging is off ------------------------------

u32 PagingCacheMapIdentity(u64 linear, u32* guestPage, u32 write);

} // namespace Mon
