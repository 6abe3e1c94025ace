// Paging notifications: protection changes and drops of guest pages reach
// the shadow mappings, the nested-paging hooks and the TLBs; writes into
// tracked guest tables mark their shadow tables stale.
#include "Core/Paging/Paging.h"
#include "Core/Paging/Cr3Cache.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/ShadowFill.h"
#include "Core/Paging/PagingCache.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/HostRet.h"
#include "Hw.h"

// Carries changes in guest-physical memory over to the mappings built from it. A page losing
// access or write permission goes first to the nested-paging hooks, then under the paging cache
// lock along the page's chain of shadow entries, and last to the TLBs, since a flush before the
// table change could let the old translation be reloaded. Guest writes into tracked tables come
// the other way, through PagingTableWriteHandler, which either drops the changed entries at once
// or marks the table and its ancestors for later re-reading by ShadowTableDropMappings. Remote
// flushes use one DPC and one flush counter per VCPU.
#define MON_SOURCE_FILE "Core\\Paging"

namespace Mon {

namespace {

// The range's host-page question of a re-backing: map and probe.
constexpr u32 HOST_PAGE_ACCESS_REMAP = 6;
// Returned once a table is marked stale. Further writes need no report, because
// ShadowTableDropMappings compares the whole table when it clears the dirty state and enables the
// handler again.
constexpr u32 WRITE_RESULT_STALE = PHY_HANDLER_RESULT_DIRTY | PHY_HANDLER_RESULT_DISARM;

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
        NestedPagingHooks->PageProtectionChanged(page, PhyPageFlags(info) & PHY_PAGE_PROTECT_MASK);
}

// The chain head is stored as an offset from the monitor base, and the loops below rely on offset
// 0 giving a null entry.
ShadowEntry* FirstMapping(const PhyPageInfo* info) { return MonAtOffset<ShadowEntry>(info->uMapChain); }

volatile u64* MappingPte(const ShadowEntry* e) { return (volatile u64*)(uptr)(MonBase() + e->uMapping); }

// A table and every table above it that does not know yet: stale.
void MarkAncestorsStale(ShadowTable* t)
{
    for (ShadowEntry* e = t->pReferences; e; e = e->pTargetNext) {
        ShadowTable* parent = e->pOwner;
        // A parent already marked has had its own ancestors marked too, so the climb can stop
        // there. ShadowTableLinkChild keeps this true by cleaning a child before linking it under
        // a parent.
        if (parent->uFlags & SHADOW_CHILD_DIRTY)
            continue;
        parent->uFlags |= SHADOW_CODE_GLOBAL | SHADOW_CODE_ROOT | SHADOW_CHILD_DIRTY;
        if (parent->uFlags & SHADOW_ROOT)
            Cr3CacheInvalidateRoot(parent);
        MarkAncestorsStale(parent);
    }
}

// Reachable from some VCPU's current root.
bool TableIsLive(const ShadowTable* t)
{
    // Without parents a table is live just when it is a current root itself. Otherwise it is live
    // as soon as one parent is, so the search climbs the reference chains.
    if (!t->pReferences) {
        for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
            if (MonState.PagingCache.Vcpu[v].pCurrentRoot == t)
                return true;
        return false;
    }
    for (const ShadowEntry* e = t->pReferences; e; e = e->pTargetNext)
        if (TableIsLive(e->pOwner))
            return true;
    return false;
}

// The written entries compared with the shadow entries; changed ones go.
void DropWrittenEntries(ShadowTable* t, u32 offset, u32 length)
{
    u32 size = t->pModeInfo->uEntrySize;
    // A table can start inside its page, so page offsets are turned into table indexes through
    // base. For a PAE top table at page offset 0x20 with 8-byte entries, base is 4; a 4-byte write
    // at 0x2C covers slot 5 only, which is index 1. Partly written entries count because the end
    // is rounded up.
    u32 base = (u32)(t->uGuestAddr & (PAGE_SIZE - 1)) / size;
    u32 count = t->pMode->Levels[t->uLevel].uIndexMask + 1;
    for (u32 i = offset / size, end = (offset + length + size - 1) / size; i < end; i++) {
        if (i < base || i >= base + count)
            continue;
        ShadowEntry* e = ShadowTableEntryAt(t, i - base);
        if (e && e->uGuestEntry != ShadowReadGuestEntry(t, i - base, SHADOW_READ_REVALIDATE))
            ShadowEntryDrop(e);
    }
}

} // namespace

void PagingInit()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        DpcInit(&MonState.PagingCache.Vcpu[v].FlushDpc, PagingTlbFlushDpc, 0);
    InitGuestPteReservedMasks();
    PagingCacheInit();
    // All ones stands for no pending key, as PagingCacheHandleFault also stores it after other
    // results.
    for (volatile u64& key : ShadowFaultKey)
        key = ~0ull;
}

void PagingDropPageMappings(PhyPageInfo* info)
{
    // ShadowEntryDrop moves the chain head to the next entry, so reading the head again visits the
    // whole chain and ends when it is empty.
    while (ShadowEntry* e = FirstMapping(info))
        ShadowEntryDrop(e);
}

void PagingRemapPageMappings(PhyPageInfo* info, u64 hostFrame)
{
    for (ShadowEntry* e = FirstMapping(info); e; e = e->pTargetNext)
        MonPteSetFrame(MappingPte(e), hostFrame);
}

void PagingWriteProtectPageMappings(PhyPageInfo* info)
{
    for (ShadowEntry* e = FirstMapping(info); e; e = e->pTargetNext)
        MonPteSetWritable(MappingPte(e), 0);
}

u32 PagingRestorePageMappingsWrite(u32 page, PhyPageInfo* info)
{
    u32 any = 0;
    for (ShadowEntry* e = FirstMapping(info); e; e = e->pTargetNext) {
        u32 key = e->pOwner->uModeKey;
        u64 g = e->uGuestEntry;
        // Decided from the mode the owning table was built for, not the current one. An entry with
        // RW and US clear and D set becomes writable with CR0.WP off and stays read-only with it
        // on. A clear D bit keeps the mapping read-only under paging, so the guest's first write
        // still faults.
        bool writable;
        if (!(key & MODE_KEY_PG))
            writable = true;
        else if (key & MODE_KEY_WP)
            writable = (g & GPTE_RW) && (g & GPTE_D);
        else
            writable = !(g & GPTE_US) && (g & GPTE_D);
        if (writable) {
            MonPteSetWritable(MappingPte(e), 1);
            any = 1;
        }
    }
    // Writes through the reopened mappings no longer fault, so the backing swap page is marked
    // dirty now.
    if (any) {
        u32 swap = PhyMemGetSwapIdx(page, nullptr);
        if (swap != PHY_NO_PAGE)
            PpMarkSwapPageDirty(swap);
    }
    return any;
}

u32 PagingCacheTestAndClearAccessed(u32 page)
{
    if (MonState.SmpData.uVcpuCount > 1 && !PagingCacheLockHeld())
        (AbortRaw)("Core\\Paging", __LINE__, nullptr);
    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange)
        return 0;
    PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
    // Counts the mappings whose accessed bit was set, plus one for the page's own flag: two
    // accessed mappings and the flag give 3.
    u32 count = 0;
    for (ShadowEntry* e = FirstMapping(info); e; e = e->pTargetNext)
        count += MonPteTestAndClearAccessed(MappingPte(e));
    if (AtomicAnd32(&info->uFlags, ~PHY_PAGE_ACCESSED) & PHY_PAGE_ACCESSED)
        count++;
    return count;
}

void PagingRevokePageAccess(u32 page, PhyPageInfo* info)
{
    NestedPageDropped(page);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(31));
    PagingDropPageMappings(info);
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(33));
    PagingFlushAllTlbs();
}

void PagingRevokePageWrite(u32 page, PhyPageInfo* info)
{
    NestedProtectionChanged(page, info);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(41));
    PagingWriteProtectPageMappings(info);
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(43));
    PagingFlushAllTlbs();
}

void PagingRestorePageAccess(u32 page, PhyPageInfo* info)
{
    // No TLB flush follows, because rights only grow here: a leftover read-only translation costs
    // at most one more fault.
    NestedProtectionChanged(page, info);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(51));
    PagingRestorePageMappingsWrite(page, info);
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(53));
}

void PagingDropPhysPage(u32 page)
{
    if (!PagingCacheLockHeld())
        (AbortRaw)("Core\\Paging", __LINE__, nullptr);
    // Does no TLB flush of its own; callers that need old translations gone must flush afterwards,
    // as PagingDropPhysRange does once for the whole range.
    NestedPageDropped(page);
    PagingDropPageMappings(GetPhyPageInfo(page));
}

void PagingDropPhysPageLocked(u32 page)
{
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(65));
    PagingDropPhysPage(page);
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(67));
}

void PagingDropPhysRange(u32 firstPage, u32 lastPage)
{
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(72));
    // Both ends are included. Testing for the last page after the work lets lastPage be 0xFFFFFFFF
    // without an endless loop; firstPage must not lie above lastPage.
    for (u32 page = firstPage;; page++) {
        PagingDropPhysPage(page);
        if (page == lastPage)
            break;
    }
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(75));
    FlushGuestTlb();
    SendMonIPI(~0u, MON_IPI_TLB_FLUSH, RUN_STATES_MONITOR_OR_GUEST);
}

void PagingFlushLocalTlbs()
{
    FlushGuestTlb();
    if (!(VcpuExecFlags[GetCurrentVcpuNumber()].uFlags & VCPU_EXEC_NESTED_PAGING))
        MonFlushLocalTlbGlobal();
}

void PagingFlushAllTlbs()
{
    PagingFlushLocalTlbs();
    SendMonIPI(~0u, MON_IPI_TLB_FLUSH, RUN_STATES_MONITOR_OR_GUEST);
}

void PagingFlushAll(u32 a20)
{
    if (NestedPagingHooks && NestedPagingHooks->FlushAll)
        NestedPagingHooks->FlushAll(0, a20);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(83));
    PagingCacheFreeAll();
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(85));
}

void PagingInvalidateRangePages(PhyMemRange* range, u32 firstPage, u32 count)
{
    // The last test catches wrap-around: page 0xFFFFFFF0 with count 0x20 ends at 0xF, which would
    // pass the upper bound.
    if (count == 0 || firstPage < range->uFirstPage || firstPage + count - 1 > range->uLastPage ||
        firstPage + count - 1 < firstPage)
        MON_ABORT("PANIC@38.100 (%x, %u %x..%x)", firstPage, count, range->uFirstPage, range->uLastPage);
    // Cached answers of the range describe the old backing, so they go before the host pages are
    // asked for again.
    PhyMemRangeFlushCache(range);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(106));
    for (u32 page = firstPage; page < firstPage + count; page++) {
        PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
        u64 host = PhyMemRangeGetHostPage(range, page, 0, HOST_PAGE_ACCESS_REMAP);
        if (host == PHY_NO_HOST_PAGE) {
            NestedPageDropped(page);
            PagingDropPageMappings(info);
            continue;
        }
        if (NestedPagingHooks && NestedPagingHooks->DropLargePage)
            NestedPagingHooks->DropLargePage(page, host);
        PagingRemapPageMappings(info, host);
        u32 swap = PhyMemGetSwapIdx(page, range);
        if (swap != PHY_NO_PAGE)
            PpUnlockSwapPage(swap, 1);
    }
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(132));
    FlushGuestTlb();
    SendMonIPI(~0u, MON_IPI_TLB_FLUSH, RUN_STATES_MONITOR_OR_GUEST);
}

void PagingTlbFlushDpc(u64)
{
    u32 vcpu = GetCurrentVcpuNumber();
    FlushGuestTlb();
    // The counter is raised last, since PagingRemoteTlbFlush takes its change as proof that this
    // VCPU has flushed.
    LinPhysCacheFlush(vcpu);
    AtomicAdd32(&MonState.PagingCache.Vcpu[vcpu].uFlushCount, 1);
}

void PagingRemoteTlbFlush(u32 mask)
{
    u32 self = GetCurrentVcpuNumber();
    // With four VCPUs and self 1, a mask of ~0u becomes 0xF and then 0xD, as this VCPU flushes
    // directly instead of waiting for itself.
    mask &= VcpuCountMask(MonState.SmpData.uVcpuCount);
    if (mask & (1u << self)) {
        mask &= ~(1u << self);
        PagingFlushLocalTlbs();
        LinPhysCacheFlush(self);
    }
    u32 seen[MAX_VCPUS] = {};
    for (u32 left = mask; left; left &= left - 1) {
        u32 v = (u32)__builtin_ctz(left);
        // The counter is read before the DPC is queued; read afterwards, it could already include
        // the flush and the wait would not end.
        seen[v] = AtomicRead32(&MonState.PagingCache.Vcpu[v].uFlushCount);
        DpcEnqueueToVcpu(&MonState.PagingCache.Vcpu[v].FlushDpc, v);
    }
    HypmonData* h = MonState.pHypmonData;
    // A VCPU halted at the host runs its DPC when it comes back.
    if (h)
        mask &= ~AtomicRead32(&h->uHaltedMask);
    if (mask && MonState.Ipi.bFastGuestIpi)
        SendMonIPI(mask, MON_IPI_KICK, VCPU_RUN_IN_GUEST);
    for (u32 left = mask; left; left &= left - 1) {
        u32 v = (u32)__builtin_ctz(left);
        while (AtomicRead32(&MonState.PagingCache.Vcpu[v].uFlushCount) == seen[v] &&
               VcpuStarted(v)) {
            // Pending work is served while waiting. Two VCPUs flushing each other would otherwise
            // both spin, neither running the DPC the other waits for.
            if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
                DpcProcessBlocking();
            if (AtomicRead32(&VcpuExecFlags[self].uAsyncWork) & VCPU_ASYNC_DPC)
                DpcProcessQueue();
            HwPause();
        }
    }
}

u32 PagingTableWriteHandler(u32, u32 offset, void*, u32 length, u32 kind, void* ownerData)
{
    auto* t = (ShadowTable*)(uptr)((u64*)ownerData)[0];
    if (!t)
        return 0;
    // A live table under scheme 0 is corrected at the write itself and stays watched. Other tables
    // can wait until they are next loaded or linked.
    bool immediate = MonState.PagingCache.uInvlpgScheme == 0 && TableIsLive(t);
    if ((kind == PHY_ACCESS_DIRECT_NOTICE || kind == PHY_ACCESS_WRITE) && immediate) {
        if (kind == PHY_ACCESS_WRITE)
            DropWrittenEntries(t, offset, length);
        return 0;
    }
    if (kind == PHY_ACCESS_CHANGED) {
        // A result of 0 ends the matter and the table is not touched again. Otherwise it is still
        // in use and is marked stale like a written one.
        if (ShadowTableFree(t) == 0)
            return 0;
        if (LogLevelOn(1))
            OutputToLog(1, "IO modifys active paging table %x", (u32)t->uGuestAddr);
    }
    t->uFlags |= SHADOW_CODE_GLOBAL | SHADOW_CODE_ROOT | SHADOW_DIRTY;
    if (t->uFlags & SHADOW_ROOT)
        Cr3CacheInvalidateRoot(t);
    MarkAncestorsStale(t);
    return WRITE_RESULT_STALE;
}

} // namespace Mon
