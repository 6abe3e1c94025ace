// Least forms: there are no shadow tables and no translated code yet, so
// paging only passes the events to the nested-paging hooks and flushes.
#include "Core/Paging.h"
#include "AtomicOps.h"
#include "Core/Abort.h"
#include "Core/Hvt.h"
#include "Core/MonIpi.h"
#include "Core/MonitorState.h"
#include "Core/PhyMemTypes.h"
#include "Core/VcpuState.h"
#include "Hw.h"

namespace Mon {

namespace {

constexpr u64 CR4_PGE = 1ull << 7;
constexpr u64 MON_PTE_ACCESSED = 1ull << 5;
constexpr u64 MON_PTE_DIRTY = 1ull << 6;

void FlushGuestTlb()
{
    if (GuestTlbFlushOps && GuestTlbFlushOps->FlushAll)
        GuestTlbFlushOps->FlushAll();
}

void NestedPageDropped(u32 page)
{
    if (NestedPagingHooks && NestedPagingHooks->PageDropped)
        NestedPagingHooks->PageDropped(page);
}

void NestedProtectionChanged(u32 page, const PhyPageInfo* info)
{
    if (NestedPagingHooks && NestedPagingHooks->PageProtectionChanged)
        NestedPagingHooks->PageProtectionChanged(page, info->uFlags & PHY_PAGE_PROTECT_MASK);
}

u32 PteTestAndClear(volatile u64* pte, u64 bit)
{
    if (!pte)
        return 0;
    return (AtomicAnd64(pte, ~bit) & bit) ? 1 : 0;
}

} // namespace

void PagingRevokePageAccess(u32 page, PhyPageInfo*)
{
    NestedPageDropped(page);
    PagingFlushAllTlbs();
}

void PagingRevokePageWrite(u32 page, PhyPageInfo* info)
{
    NestedProtectionChanged(page, info);
    PagingFlushAllTlbs();
}

void PagingRestorePageAccess(u32 page, PhyPageInfo* info) { NestedProtectionChanged(page, info); }

void PagingDropPhysPage(u32 page)
{
    if (SpinLocksActive() &&
        MonState.PagingCache.PagingCacheLock.Nesting[GetCurrentVcpuNumber()].uCount == 0)
        (AbortRaw)("Core\\Paging", __LINE__, nullptr);
    NestedPageDropped(page);
}

void PagingDropPhysRange(u32 firstPage, u32 lastPage)
{
    RSpinLock* lock = &MonState.PagingCache.PagingCacheLock;
    RSpinLockAcquire(lock, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Paging:72");
    for (u32 page = firstPage;; page++) {
        PagingDropPhysPage(page);
        if (page == lastPage)
            break;
    }
    RSpinLockRelease(lock, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Paging:75");
    FlushGuestTlb();
    SendMonIPI(~0u, MON_IPI_TLB_FLUSH, RUN_STATES_MONITOR_OR_GUEST);
}

void PagingDropPageMappings(PhyPageInfo*) {}

void PagingFlushAllTlbs()
{
    FlushGuestTlb();
    if (!(VcpuExecFlags[GetCurrentVcpuNumber()].uFlags & VCPU_EXEC_NESTED_PAGING)) {
        u64 cr4 = HwReadCr(4);
        HwWriteCr(4, cr4 ^ CR4_PGE);
        HwWriteCr(4, cr4);
    }
    SendMonIPI(~0u, MON_IPI_TLB_FLUSH, RUN_STATES_MONITOR_OR_GUEST);
}

u32 MonPteTestAndClearDirty(volatile u64* pte) { return PteTestAndClear(pte, MON_PTE_DIRTY); }
u32 MonPteTestAndClearAccessed(volatile u64* pte) { return PteTestAndClear(pte, MON_PTE_ACCESSED); }

} // namespace Mon
