// The physical memory manager: one record per swap index, the host pages
// locked into them on demand, and the host-shared request area
// PHY_MEM_MAN_MEMORY through which the host answers.
#pragma once

#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/HostLink/MonitorBuffers.h"

namespace Mon {

// The swap-page records (SWAP_PAGE_DESCR_MEMORY) and the host-shared
// header of PHY_MEM_MAN_MEMORY.
inline SwapPageInfo* PpRecords() { return (SwapPageInfo*)g_MonBufPtrs.pSwapPageDescr; }
inline u32 PpSwapIndexOf(const SwapPageInfo* r) { return (u32)(r - PpRecords()); }
inline volatile PmmSharedHeader* PmmHeader() { return (volatile PmmSharedHeader*)g_MonBufPtrs.pPhyMemMan; }
// Request block k; its release area serves VCPU k.
inline PmmRequestBlock* PmmBlock(u32 k)
{
    u8* blocks = (u8*)g_MonBufPtrs.pPhyMemMan + sizeof(PmmSharedHeader);
    return (PmmRequestBlock*)(blocks + (u64)k * sizeof(PmmRequestBlock));
}

// The VCPU releasing pages after a refused lock request; -1 = none.
extern volatile i32 g_PpFreeingVcpu;

u64 PpFetchSwapPage(u32 swap, u32 flags);
u64 PpLockSwapPage(u32 swap, u32 noWait);
u64 PpLockSwapPageForAccess(u32 swap, u32 flags);
void PpLockSwapPageLocked(u32 swap, u64* out);
u32 PpLockPageWithPrefetch(u32 swap, u32 cap);
void PpUnlockSwapPage(u32 swap, u32 dirty);
void PpMarkSwapPageDirty(u32 swap);
u32 PpIsSwapPageDirty(u32 swap);
u32 PpUnlockPagesToHost(SwapPageInfo** records, u32 count, u32 recovering);
u32 PpDiscardPagesToHost(SwapPageInfo** records, u32 count);
void PpDropMappings(SwapPageInfo** records, u32 count);
void PhyMemManShutdown();

// Large nested mappings may back guest memory (EPT and RVI read it).
extern u32 PmmLargePages;
// Starts the manager at the first start: the request area, the working
// set, the settings, then the preload the configuration asks for. 0.
u32 PpLockGuestMem();
// The preloads: pages marked in the working-set bitmap, in entries of 1 or
// 256 pages; the same with the entry size from the host's header; all
// guest RAM while guest memory is locked. Each returns the pages it put
// into the records.
// Pages per lock request when the setting leaves it open: the guest RAM in
// GB, a started GB counting whole, down to a power of two.
u32 PpDefaultPrefetchPages(u32 ramPages);
u32 PpPreloadBitmap(u32 entryPages);
u32 PpPreloadRequested();
u32 PpPreloadLockAll();

} // namespace Mon
