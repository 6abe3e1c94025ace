// Shadow paging's side of guest-physical memory: the shadow page cache's
// lock, and what paging does when guest pages lose or regain access or
// their mappings must go.
#pragma once

#include "MonTypes.h"
#include "RSpinLock.h"

namespace Mon {

struct PhyPageInfo;
struct GuestPagingMode;
struct GuestPagingModeInfo;

// Per VCPU: the guest paging mode the shadow tables are built for, as its
// level table and mode record.
struct VcpuPagingState {
    const GuestPagingMode* pMode;
    const GuestPagingModeInfo* pModeInfo;
};

// Least form of MonState.PagingCache: the shadow page cache's lock,
// re-entrant per VCPU, free from the start, and each VCPU's paging state.
struct PagingCacheState {
    RSpinLock PagingCacheLock = {SPINLOCK_INITIALIZER, {}};
    VcpuPagingState Vcpu[MAX_VCPUS] = {};
};

void PagingRevokePageAccess(u32 page, PhyPageInfo* info);
void PagingRevokePageWrite(u32 page, PhyPageInfo* info);
void PagingRestorePageAccess(u32 page, PhyPageInfo* info);
// The caller holds PagingCacheLock when several VCPUs run.
void PagingDropPhysPage(u32 page);
void PagingDropPhysRange(u32 firstPage, u32 lastPage);
void PagingDropPageMappings(PhyPageInfo* info);
// After guest mappings went away: the guest's tagged TLB entries, this
// processor's TLB with its global entries (unless EPT or RVI hold the
// guest's mappings) and, by IPI, every other VCPU's.
void PagingFlushAllTlbs();

// Clear a monitor PTE's dirty or accessed bit; nonzero when it was set.
u32 MonPteTestAndClearDirty(volatile u64* pte);
u32 MonPteTestAndClearAccessed(volatile u64* pte);

} // namespace Mon
