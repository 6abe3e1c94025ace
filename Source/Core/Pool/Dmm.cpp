/*
 * Serves single pages of monitor memory from two free lists, general and below 4 GB, whose links
 * live in a descriptor table indexed like the pages. DmmInit must finish before any other use,
 * since it builds the lists and then sets up the locks and DPCs. A free page carries a fill
 * pattern that the next allocation verifies. When an allocation sees low stock it queues the soft
 * collector, which runs registered handlers until the stock recovers, and otherwise queues the
 * blocking collector to shrink the lookaside lists. bigDmmLock guards the lists,
 * GCHandlersListLock the handlers.
 */
#include "Core/Pool/Dmm.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Diag/TestStat.h"
#include "Dbg/MemDump.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"
#include "Core/HostLink/Dpc.h"

#define MON_SOURCE_FILE "Std\\Dmm"

namespace Mon {

DmmState DMM;

namespace {

u32 MinU32(u32 a, u32 b) { return a < b ? a : b; }
u32 MaxU32(u32 a, u32 b) { return a > b ? a : b; }

u32 CeilDiv512(u32 x) { return (x + 511) / 512; }

// The share of the pool the collectors keep free; wraps to a huge value for
// tiny pools, which the min/max of the thresholds absorb.
u32 DmmProportionalLevel() { return (15 * DMM.uTotalPages - 1920) / 100; }

// Starts collection at a lower mark than DmmEnough ends it, so the collector does not flap. With 4
// VCPUs and 8192 pages the proportional level is 1209: collection starts below 4 low or 384
// general pages, and ends at 19 low and 1209 general.
bool DmmLowWater()
{
    u32 n = MonState.SmpData.uVcpuCount;
    return AtomicRead32(&DMM.uFreeCount[DMM_POOL_LOW4GB]) < MinU32(n, 19) ||
           AtomicRead32(&DMM.uFreeCount[DMM_POOL_GENERAL]) < MinU32(96 * n, DmmProportionalLevel());
}

// The blocking collector looks without the lock, only to say whether it
// is still hungry: the counts change whole.
bool DmmEnough()
{
    u32 n = MonState.SmpData.uVcpuCount;
    return AtomicRead32(&DMM.uFreeCount[DMM_POOL_LOW4GB]) >= MaxU32(2 * n, 19) &&
           AtomicRead32(&DMM.uFreeCount[DMM_POOL_GENERAL]) >= MaxU32(192 * n, DmmProportionalLevel());
}

u32 DmmDescIndex(const DmmPageDesc* d) { return (u32)(d - DMM.pDescTable); }
u8* DmmPageOf(const DmmPageDesc* d) { return (u8*)(uptr)(DMM.uPoolStart + (u64)DmmDescIndex(d) * PAGE_SIZE); }

// Needs bigDmmLock held, except in DmmInit. The list is last in, first out.
void DmmPush(DmmPageDesc* d, u32 pool)
{
    d->uNext = (u64)(uptr)DMM.pFreeHead[pool];
    DMM.pFreeHead[pool] = d;
    AtomicAdd32(&DMM.uFreeCount[pool], 1);
}

// Takes no lock itself, because DmmAllocPage calls it with bigDmmLock already held.
void DmmLogPoolState(u32 level)
{
    OutputToLog(level, "\n>>>>>>>>>> DMM >>>>>>>>>>");
    OutputToLog(level, "Dmm: limits are %p..%p..%p", DMM.pDescTable, (void*)DMM.uPoolStart, (void*)DMM.uPoolEnd);
    OutputToLog(level, "Dmm: pages total=%u, free_gp=%u, free_l4gb=%u", DMM.uTotalPages,
                DMM.uFreeCount[DMM_POOL_GENERAL], DMM.uFreeCount[DMM_POOL_LOW4GB]);
    for (u32 pool = 0; pool < 2; pool++) {
        OutputToLog(level, "Dmm List of free pages of attr %u. head=%p, cnt=%u", pool, DMM.pFreeHead[pool],
                    DMM.uFreeCount[pool]);
        // Bounded by the pool size, so that a corrupt list ends the walk too.
        u32 length = 0;
        const DmmPageDesc* d = DMM.pFreeHead[pool];
        while (d && length <= DMM.uTotalPages) {
            length++;
            d = (const DmmPageDesc*)(uptr)d->uNext;
        }
        if (length != DMM.uFreeCount[pool])
            OutputToLog(level, "DMM[%u] Cnt(%u,%u) != actual pages length(%u,%p)", pool, DMM.uFreeCount[pool],
                        DMM.uTotalPages, length, d);
    }
    OutputToLog(level, ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
}

// The index of the first byte of [p, p + n) that is not value, or n.
u32 DmmFindNotFill(const u8* p, u32 n, u8 value)
{
    // The multiplication copies the byte into all eight positions. A difference at byte 21 stops
    // the word loop at 16, and the byte loop then finds 21.
    u64 pattern = 0x0101010101010101ull * value;
    u32 i = 0;
    for (; i + 8 <= n; i += 8)
        if (*(const u64*)(p + i) != pattern)
            break;
    for (; i < n; i++)
        if (p[i] != value)
            break;
    return i;
}

// Checks of a page handed back or looked up; `caller` tells the two apart
// in the abort message.
DmmPageDesc* DmmCheckedDesc(void* page, u32 caller)
{
    u64 a = (u64)(uptr)page;
    // The range check comes first because the table index below is valid only inside the pool. The
    // division rounds down, so an address inside a page finds that page's descriptor.
    if (a < DMM.uPoolStart || a >= DMM.uPoolEnd)
        MON_ABORT("PANIC@106.10(%u,0x%p,0x%p,0x%p)", caller, page, (void*)DMM.uPoolStart, (void*)DMM.uPoolEnd);
    DmmPageDesc* d = &DMM.pDescTable[(a - DMM.uPoolStart) / PAGE_SIZE];
    bool badPool = d->iPool != DMM_POOL_GENERAL && d->iPool != DMM_POOL_LOW4GB;
    bool badPage = d->uPhysPage == 0 || d->uPhysPage == 0xFFFFFFFF;
    // Page index 0x100000 is the 4 GB boundary with 4 KB pages.
    bool notLow = d->iPool == DMM_POOL_LOW4GB && d->uPhysPage >= 0x100000;
    if (badPool || badPage || notLow)
        MON_ABORT("PANIC@106.100(%u,0x%x,0x%x)", caller, (u32)d->iPool, (u32)d->uPhysPage);
    return d;
}

} // namespace

u32 DmmGetSize()
{
    u32 mb = SystemFlagGetU32("kernel.dmm_size_mb", 0);
    if (mb != 0) {
        OutputToLog(0, "Dmm size by parameter= %u mb", mb);
        // Shifted in 64 bits, so a large setting such as 5000 MB is capped to 55 MB instead of
        // wrapping.
        u64 bytes = (u64)mb << 20;
        return bytes < DMM_MAX_SIZE ? (u32)bytes : DMM_MAX_SIZE;
    }
    u32 n = MonState.SmpData.uVcpuCount;
    // With nested paging, 16 VCPUs get 1536 pages (6 MB), and up to 10 VCPUs get the floor of 1024
    // pages. Otherwise the base is a flat 53 MB.
    u32 size = MonState.Param.bNestedPagingAllowed ? MaxU32(DMM_PAGES_PER_VCPU * n, 1024) * PAGE_SIZE : 0x3500000;
    if (MonState.Param.uMemHotPlug) {
        size += 0x280000;
    } else {
        // Adds 1 MB to x for every 64 MB of guest memory, over a base of 100 MB. Each step below
        // takes a 512th of the one before, which is 8 bytes for every 4 KB. A 4 GB guest gives x =
        // 164 MB and steps of 335872, 656, 2 and 1 bytes.
        u32 x = (MonState.Param.uGuestMemTotalPages >> 14) * (1u << 20) + 0x6400000;
        u32 a1 = CeilDiv512(x), a2 = CeilDiv512(a1), a3 = CeilDiv512(a2), a4 = CeilDiv512(a3);
        size += a1 + a2 + a3 + a4 + (x >> 21);
    }
    OutputToLog(0, "DMM size = %u MB", size >> 20);
    // The cap also keeps the page count within uGeneralPhyPages. It takes effect for 53 MB plus
    // the hot-plug share of 2.5 MB.
    return MinU32(size, DMM_MAX_SIZE);
}

i32 DmmCheckSize()
{
    u32 n = MonState.SmpData.uVcpuCount;
    u32 size = DmmGetSize();
    u32 need = DMM_PAGES_PER_VCPU * n * PAGE_SIZE;
    if (size >= need)
        return 0;
    // The need is rounded up to whole megabytes, so that the size named is sufficient: 5 VCPUs
    // need 480 pages, or 1.875 MB, and the line says 2.
    OutputToLog(0, "[DmmCheckSize] A page pool of %u MB is too small for %u VCPUs: %u MB at least (kernel.dmm_size_mb)",
                size >> 20, n, (need + (1u << 20) - 1) >> 20);
    return -1;
}

u32 DmmInit()
{
    u8* general = (u8*)MonBufGetAddr(DYN_MON_MEMORY, 0);
    u8* low = (u8*)MonBufGetAddr(DYN_MON_L4GB_MEMORY, 0);
    DMM.pDescTable = (DmmPageDesc*)MonBufGetAddr(DMM_DESC_MEMORY, 0);
    if (!general || !low || !DMM.pDescTable) {
        OutputToLog(0, "Dmm: buffer with page desc is not initialized");
        return 0;
    }

    for (u32 pool = 0; pool < 2; pool++) {
        DMM.pFreeHead[pool] = nullptr;
        DMM.uFreeCount[pool] = 0;
    }
    // The distance between the two buffers is the general page count, which holds only while they
    // lie back to back.
    u32 generalPages = (u32)((low - general) / PAGE_SIZE);
    DMM.uPoolStart = (u64)(uptr)general;
    DMM.uTotalPages = generalPages + DMM_L4GB_PAGES;
    DMM.uPoolEnd = DMM.uPoolStart + (u64)DMM.uTotalPages * PAGE_SIZE;

    for (u32 i = 0; i < DMM_L4GB_PAGES; i++) {
        DmmPageDesc* d = &DMM.pDescTable[generalPages + i];
        d->iPool = DMM_POOL_LOW4GB;
        d->uPhysPage = DMM.uL4gbPhyPages[i];
        // Pages must carry the free fill before their first allocation, or DmmAllocPage would
        // abort on them.
        memset(DmmPageOf(d), DMM_FREE_FILL, PAGE_SIZE);
        DmmPush(d, DMM_POOL_LOW4GB);
    }
    u32 movedToLow = 0;
    for (u32 j = 0; j < generalPages; j++) {
        DmmPageDesc* d = &DMM.pDescTable[j];
        d->uPhysPage = DMM.uGeneralPhyPages[j];
        u32 pool = DMM_POOL_GENERAL;
        // Up to 64 general pages that happen to lie below 4 GB on the host join the low pool. The
        // choice is stored in iPool, so DmmFreePage returns them there too.
        if (d->uPhysPage <= 0xFFFFF && movedToLow < DMM_L4GB_FROM_GENERAL) {
            pool = DMM_POOL_LOW4GB;
            movedToLow++;
        }
        d->iPool = (i32)pool;
        memset(DmmPageOf(d), DMM_FREE_FILL, PAGE_SIZE);
        DmmPush(d, pool);
    }
    TestStatDmmSetFreePages(DMM.uFreeCount[DMM_POOL_GENERAL] + DMM.uFreeCount[DMM_POOL_LOW4GB]);
    if (LogLevelOn(2))
        DmmLogPoolState(2);

    SpinLockInit(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:190");
    DpcInit(&DMM.BlockingCollectorDpc, DmmBlockingGarbageCollector, 0);
    for (u32 v = 0; v < MAX_VCPUS; v++)
        DpcInit(&DMM.CollectorDpc[v], DmmGarbageCollect, 0);
    ListInit(&DMM.GcHandlers);
    SpinLockInit(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:198");

    if (LogLevelOn(2))
        OutputToLog(2, "[DmmInit] %p..%p..%p..%p", DMM.pDescTable, general, low, (void*)DMM.uPoolEnd);
    return 1;
}

void* DmmAllocPage(u32 pool)
{
    if (pool != DMM_POOL_GENERAL && pool != DMM_POOL_LOW4GB)
        MON_ABORT("PANIC@106.6(%u)", pool);
    SpinLockAcquire(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:386");
    // The collectors run later, as DPCs: the allocating path never runs
    // handlers.
    if (DmmLowWater())
        DpcEnqueueLocal(&DMM.CollectorDpc[GetCurrentVcpuNumber()]);
    DmmPageDesc* d = DMM.pFreeHead[pool];
    if (!d) {
        DmmLogPoolState(0);
        // The lock is dropped before the abort, after the state has been logged under it.
        SpinLockRelease(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:405");
        MON_ABORT("PANIC@106.7(%u)", pool);
    }
    DMM.pFreeHead[pool] = (DmmPageDesc*)(uptr)d->uNext;
    // Adding ~0u subtracts one.
    AtomicAdd32(&DMM.uFreeCount[pool], ~0u);

    u8* page = DmmPageOf(d);
    // Checked under the lock, before the page is handed out and refilled.
    u32 bad = DmmFindNotFill(page, PAGE_SIZE, DMM_FREE_FILL);
    if (bad < PAGE_SIZE) {
        // Written after it was freed.
        u32 from = bad > 32 ? bad - 32 : 0;
        // Dumps up to 32 bytes on either side, kept inside the page: a bad byte at 10 dumps 0 to
        // 42.
        u32 to = bad + 32 < PAGE_SIZE ? bad + 32 : PAGE_SIZE;
        DumpMonitorMemory((u64)(uptr)(page + from), (u64)(uptr)(page + to));
        MON_ABORT("PANIC@106.112(%p, %p, %x)", page, page + bad, page[bad]);
    }
    TestStatDmmPageAlloc();
    SpinLockRelease(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:409");
    // The page is already off the list, so filling it needs no lock.
    memset(page, DMM_ALLOC_FILL, PAGE_SIZE);
    return page;
}

// The descriptor decides which list the page returns to, so the caller names no pool.
void DmmFreePage(void* page)
{
    DmmPageDesc* d = DmmCheckedDesc(page, 4);
    TestStatDmmPageFree();
    SpinLockAcquire(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:437");
    DmmPush(d, (u32)d->iPool);
    // Must happen before the lock is released: the page is already at the head of its list, and
    // the next allocation would find the old contents and abort.
    memset(page, DMM_FREE_FILL, PAGE_SIZE);
    SpinLockRelease(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:445");
}

u64 DmmCheckPage(void* page) { return DmmCheckedDesc(page, 19)->uPhysPage; }

// The caller's record is linked in place, so it must stay valid until it is unregistered. Handlers
// at the front run first, and later ones may not run at all once the pool has recovered.
void DmmRegisterGcHandler(DmmGcHandler* handler, u32 atFront)
{
    SpinLockAcquire(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:288");
    if (atFront)
        ListInsertHead(&DMM.GcHandlers, &handler->Link);
    else
        ListInsertTail(&DMM.GcHandlers, &handler->Link);
    SpinLockRelease(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:294");
}

void DmmUnregisterGcHandler(DmmGcHandler* handler)
{
    SpinLockAcquire(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:300");
    // Searching for the link first makes a call for an unregistered handler harmless to the list.
    for (ListLink* l = DMM.GcHandlers.pNext; l != &DMM.GcHandlers; l = l->pNext) {
        if (l == &handler->Link) {
            ListRemove(l);
            break;
        }
    }
    SpinLockRelease(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:306");
}

void DmmGarbageCollect(u64)
{
    TestStatDmmGarbageCollect(0);
    PerfCountAtomicInc(g_PerfCounters.pDmmGcSoft);
    SpinLockAcquire(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:342");
    if (LogLevelOn(2))
        DmmLogPoolState(2);
    // Each handler runs with neither lock held: handlers free pool pages.
    for (ListLink* l = DMM.GcHandlers.pNext; l != &DMM.GcHandlers; l = l->pNext) {
        DmmGcHandler* h = LIST_ELEMENT(l, DmmGcHandler, Link);
        SpinLockRelease(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:349");
        h->pfnRoutine(h->uArgument);
        SpinLockAcquire(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:352");
        if (DmmEnough()) {
            SpinLockRelease(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:357");
            // The handler list lock was released before the routine ran, so nothing is left to
            // release here.
            return;
        }
        SpinLockRelease(&DMM.bigDmmLock, "&DMM.bigDmmLock @ Std\\Dmm:361");
        SpinLockAcquire(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:363");
    }
    SpinLockRelease(&DMM.GCHandlersListLock, "&DMM.GCHandlersListLock @ Std\\Dmm:365");
    // Reached when the handlers ran out before the pool had enough, or when none is registered.
    DpcEnqueueBlocking(&DMM.BlockingCollectorDpc);
}

// Makes a single pass over the lookaside lists. If the pool is still short it only logs, and a
// later allocation at low water starts collection again.
void DmmBlockingGarbageCollector(u64)
{
    if (LogLevelOn(1))
        OutputToLogWithTime(1, "[DmmBlockingGarbageCollector]");
    LookasideReclaimAll();
    if (!DmmEnough())
        OutputToLogWithTime(0, "GC after reclaim LA is still hungry");
    TestStatDmmGarbageCollect(1);
    PerfCountAtomicInc(g_PerfCounters.pDmmGcHard);
}

} // namespace Mon
