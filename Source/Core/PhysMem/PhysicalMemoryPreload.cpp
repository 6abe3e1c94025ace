// The memory manager's start and the guest-memory preloads. With guest
// memory locked all guest RAM is locked in 1 MB units before the guest
// runs; otherwise, when the host asks, the blocks holding the pages of the
// working-set bitmap (the pages in use at the last save) are locked, so
// that they are present at once instead of faulting in one by one.
//
// A preload request uses the current VCPU's request block and no in-flight
// flag: every other running VCPU is paused meanwhile. WSLock is held only
// while an answer is copied into the records.
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/MonParam.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Paging/SystemFlags.h"
#include "Std/Runtime.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/Ws.h"
#include "Core/MonStateShare.h"

#define MON_SOURCE_FILE "Core\\PhysicalMemoryManager"

namespace Mon {

u32 PmmLargePages;

namespace {

constexpr u32 BLOCK_PAGES = 256;              // a 1 MB unit
constexpr u32 PAGES_PER_GB = 262144;
constexpr u32 PRELOAD_MODE_LOCK_ALL = 0;
constexpr u32 PRELOAD_MODE_BITMAP = 1;

SpinLock* WsLock() { return &MonState.PhyMemMan.Ws.WSLock; }

bool WsBitmapAny(u32 first, u32 end)
{
    auto* bitmap = (const u32*)g_MonBufPtrs.pWsBitmap;
    if (!bitmap)
        return false;
    for (u32 p = first; p < end; p++)
        if (bitmap[p / 32] & (1u << (p % 32)))
            return true;
    return false;
}

void CheckOthersPaused()
{
    u32 others = AtomicRead32(&MonState.SmpData.uRunningMask) & ~(1u << GetCurrentVcpuNumber());
    u32 paused = AtomicRead32(&MonState.InterVcpuSignal.uPausedMask);
    if (others & ~paused)
        MON_ABORT("PANIC@43.343(%u, %u)", others, paused);
}

// One preload request from the current VCPU's block; the host's status.
u32 SendBlock(u32 first, u32 entries, u32 perEntry, u32 mode)
{
    u32 self = GetCurrentVcpuNumber();
    PmmRequestBlock* b = PmmBlock(self);
    b->uStatus = PMM_STATUS_PENDING;
    b->uCount = entries;
    b->uPagesPerEntry = perEntry;
    memset((void*)b->HostPages, 0, sizeof b->HostPages);
    PmmBlockRequest req = {self, (u64)first * PAGE_SIZE, entries, perEntry, mode};
    SendApiRequest(API_PMM_LOCK_BLOCK, &req, sizeof req, 0);
    return AtomicRead32(&b->uStatus);
}

// Puts the host pages of an answer into the absent records of [first,
// end); a page present already keeps its host page. Returns the pages put.
u32 TakeInBlock(u32 first, u32 end)
{
    PmmRequestBlock* b = PmmBlock(GetCurrentVcpuNumber());
    SwapPageInfo* records = PpRecords();
    u32 put = 0;
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:874");
    for (u32 q = first; q < end; q++) {
        u64 host = b->HostPages[q - first];
        SwapPageInfo* r = &records[q];
        // A host page the record cannot hold leaves the page to be fetched.
        if (r->uHostPage != 0 || host == 0 || host > 0xFFFFFFFFull)
            continue;
        AtomicWrite32(&r->uHostPage, (u32)host);
        WsInsertActive(r);
        put++;
    }
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:890");
    return put;
}

// Guest RAM in requests of whole entries, at most 4096 pages each; with
// `bitmap`, blocks without a marked page are skipped.
u32 PreloadLoop(u32 entryPages, u32 mode, bool bitmap)
{
    u32 ram = PhyMemRamPages(), total = PhyMemSwapPages();
    u32 put = 0;
    for (u32 p = 0; p < ram;) {
        u32 n = ram - p < PMM_BLOCK_MAX_PAGES ? ram - p : PMM_BLOCK_MAX_PAGES;
        u32 entries = n / entryPages;
        if (entries == 0)
            MON_ABORT("PANIC@43.255(%x)", p);
        u32 end = p + entries * entryPages;
        if (end > total || entries > PMM_BLOCK_MAX_PAGES / entryPages)
            MON_ABORT("PANIC@43.335(%x, %x, %u)", p / entryPages, entries, entryPages);
        if (bitmap && !WsBitmapAny(p, end)) {
            if (LogLevelOn(2))
                OutputToLog(2, "[WS] Skip empty block. %x..%x", p, end);
            p = end;
            continue;
        }
        CheckOthersPaused();
        u32 status = SendBlock(p, entries, entryPages, mode);
        if (status != 0) {
            OutputToLog(0, "PMM_block failed %llx, %llx, %x", (unsigned long long)p,
                        (unsigned long long)entries * entryPages, status);
            break;
        }
        put += TakeInBlock(p, end);
        p = end;
    }
    return put;
}

} // namespace

u32 PpDefaultPrefetchPages(u32 ramPages)
{
    u32 gb = (u32)(((u64)ramPages + PAGES_PER_GB - 1) / PAGES_PER_GB);
    u32 pages = 1;
    while (pages * 2 <= gb)
        pages *= 2;
    return pages;
}

u32 PpPreloadBitmap(u32 entryPages)
{
    if (entryPages != 1 && entryPages != BLOCK_PAGES)
        MON_ABORT("PANIC@43.333 (%u)", entryPages);
    return PreloadLoop(entryPages, PRELOAD_MODE_BITMAP, true);
}

u32 PpPreloadRequested()
{
    const volatile PmmSharedHeader* h = PmmHeader();
    if (!h->uPreloadRequested)
        return 0;
    return PpPreloadBitmap(h->uBlockPreload ? BLOCK_PAGES : 1);
}

u32 PpPreloadLockAll()
{
    const volatile PmmSharedHeader* h = PmmHeader();
    const PmmWsBoundsPair bounds = PmmWsBounds(h);
    if (bounds.iMax != bounds.iMin)
        MON_ABORT("PANIC@43.459(%llx,%llx, %x)", (unsigned long long)bounds.iMax, (unsigned long long)bounds.iMin,
                  PhyMemSwapPages());
    return PreloadLoop(BLOCK_PAGES, PRELOAD_MODE_LOCK_ALL, false);
}

u32 PpLockGuestMem()
{
    volatile PmmSharedHeader* h = PmmHeader();
    bool locked = MonState.Param.uLockWholeMem != 0;
    if (h->uLargePages) {
        if (LogLevelOn(2))
            OutputToLog(2, "[PpManagerInit] large pages available");
        PmmLargePages = 1;
        if (!locked)
            MON_ABORT("PANIC@43.800");
    }
    PerfCountSet(g_PerfCounters.pMonitorPages, (u64)PmmUsedVmm(h));
    PerfCountSet(g_PerfCounters.pWsLimit, (u64)PmmLimit(h));

    auto* inFlight = (volatile u32*)g_MonBufPtrs.pPmmReqSync;
    for (u32 k = 0; k < MAX_VCPUS; k++)
        inFlight[k] = 0;
    memset(PmmBlock(0), 0, (u64)MonState.SmpData.uVcpuCount * sizeof(PmmRequestBlock));
    if (!WsInit())
        MON_ABORT("PANIC@43.4");

    PhyMemManState& m = MonState.PhyMemMan;
    m.uPrefetchPages = SystemFlagGetU32("kernel.pp.prefetch_pages", h->uBlockPreload ? 16 : 0);
    if (m.uPrefetchPages == 0)
        m.uPrefetchPages = PpDefaultPrefetchPages(PhyMemRamPages());
    m.uTrackDirtyPages = SystemFlagGetU32("kernel.pp.track_dirty_pages", 1);
    m.uBalloonPeak = 0;

    u32 put;
    if (!locked) {
        if (!MonState.Param.uResume || !h->uPreloadRequested)
            return 0;
        put = PpPreloadRequested();
    } else {
        put = PpPreloadLockAll();
    }
    u32 usedGuest = (u32)PmmUsedGuest(h);
    OutputToLog(0, "[PpLockGuestMem] Finished Preloaded %u MB (%u of %u pages). Locked=%u pages", usedGuest / 256,
                usedGuest, PhyMemRamPages(), put);
    return 0;
}

} // namespace Mon
