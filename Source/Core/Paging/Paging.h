// Shadow paging's side of guest-physical memory: what paging does when
// guest pages lose or regain access or their mappings must go, the write
// notification of guest paging-structure pages, and paging start-up.
#pragma once

#include "MonTypes.h"
#include "Core/Paging/PagingCacheState.h"

namespace Mon {

struct PhyPageInfo;
struct PhyMemRange;

// The per-VCPU paging state, the reserved-bit masks and the shadow page
// cache (monitor initialisation).
void PagingInit();

void PagingRevokePageAccess(u32 page, PhyPageInfo* info);
void PagingRevokePageWrite(u32 page, PhyPageInfo* info);
void PagingRestorePageAccess(u32 page, PhyPageInfo* info);
// The caller holds PagingCacheLock when several VCPUs run.
void PagingDropPhysPage(u32 page);
void PagingDropPhysPageLocked(u32 page);
void PagingDropPhysRange(u32 firstPage, u32 lastPage);
// After guest mappings went away: the guest's tagged TLB entries and this
// processor's TLB with its global entries (unless EPT or RVI hold the
// guest's mappings); the second also every other VCPU's, by IPI.
void PagingFlushLocalTlbs();
void PagingFlushAllTlbs();
// The A20 state changed: every shadow table no VCPU uses goes, and the
// nested tables are told.
void PagingFlushAll(u32 a20);

// The pages of a range changed backing: each is pointed at its new host
// page, or dropped when it has none; then every VCPU flushes.
void PagingInvalidateRangePages(PhyMemRange* range, u32 firstPage, u32 count);
// Flushes the listed VCPUs' TLBs and waits for those not halted at the
// host; the flush DPC runs on each.
void PagingRemoteTlbFlush(u32 vcpuMask);
void PagingTlbFlushDpc(u64 argument);

// The write notification of the guest tables the shadow page cache
// tracks; the registered context is the shadow table.
u32 PagingTableWriteHandler(u32 page, u32 offset, void* data, u32 length, u32 kind, void* ownerData);

// Per guest page, over the chain of its shadow mappings (the caller holds
// PagingCacheLock).
void PagingDropPageMappings(PhyPageInfo* info);
void PagingWriteProtectPageMappings(PhyPageInfo* info);
// Points every shadow mapping of the page at another host frame.
void PagingRemapPageMappings(PhyPageInfo* info, u64 hostFrame);
u32 PagingRestorePageMappingsWrite(u32 page, PhyPageInfo* info);

} // namespace Mon
