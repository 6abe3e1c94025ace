// The working set. Every present swap page is on one of three lists:
// active, inactive (unused at the last scan) and idle (inactive for the
// idle threshold). The "WsTimer" tick advances the period and hands a scan
// to the next VCPU that looks; a scan ages unreferenced active pages to the
// inactive list in second-chance order and inactive pages to the idle
// list. Pages go back to the host idle first, then inactive, then active.
//
// WSLock guards the lists and the records' list fields; it is taken after
// PagingCacheLock and released before every request to the host.
#include "Core/PhysMem/Ws.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Hvt/Hvt.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Paging/SystemFlags.h"
#include "Std/Runtime.h"
#include "Core/Time/RealTime.h"
#include "Core/MonStateShare.h"

// Ages swap-page records across three lists and hands the coldest pages back to the host. On the
// aging path WsTimerCallback raises uScanPending, WsProcessScanRequest claims it, and ScanWork
// runs AgeInactive and then WsScanActive. On the release path WsFree, WsFreeBatch,
// WsCheckForChanges and WsResetSwap all go through ReleaseLoop, which does nothing until WsInit
// has set bStarted. A record's list is held twice, in its links and in the low half of uState, and
// the counts are kept apart from both, so a move must update all three under one hold of WSLock.
// WsSaveBitmap copies the list number into the high half of uState, where WsBuildListBitmap finds
// it later.
#define MON_SOURCE_FILE "Core\\Ws"

namespace Mon {

namespace {

constexpr u32 USEC_PER_SEC = 1000000;
// The entry period is kept in one byte, so an age can be told apart only up to 255 periods.
constexpr u32 MAX_IDLE_THRESHOLD = 255;
constexpr u32 RELEASE_FAILURES = 16;
constexpr u32 FREE_BATCH_PAGES = 256;
constexpr u32 GUI_CANNOT_SWAP_OUT = 0x80000537;

const char* const g_WsLevelNames[3] = {"kernel.ws.active", "kernel.ws.inactive", "kernel.ws.idle"};

// One row per VCPU, so releases on different VCPUs need no lock for their arrays. A second release
// started on the same VCPU while the first still uses its row would overwrite it.
SwapPageInfo* g_WsScratch[MAX_VCPUS][WS_BATCH_PAGES];

WS& Ws() { return MonState.PhyMemMan.Ws; }
SpinLock* WsLock() { return &Ws().WSLock; }
RSpinLock* PagingLock() { return &MonState.PagingCache.PagingCacheLock; }
bool GuestMemLocked() { return MonState.Param.uLockWholeMem != 0; }

SwapPageInfo* RecordOf(ListLink* l) { return LIST_ELEMENT(l, SwapPageInfo, Links); }

// Aborts with the caller's own code when the lock's value is above zero, which is taken as free.
// It does not check who holds the lock.
void CheckLocked(const char* check)
{
    if (SpinLocksActive() && SpinLockValue(WsLock()) > 0)
        MON_ABORT("%s", check);
}

// Keeps the list's own, shared and level counters equal. WSLock held; the
// scan request and the host read the counts without it.
void Count(u32 list, i32 delta)
{
    WsList& l = Ws().Lists[list];
    // A plain read, add and write is enough because WSLock keeps other writers out; the atomic
    // store serves the readers without the lock. A negative delta works by wrap-around: 10 +
    // (u32)-3 gives 7.
    AtomicWriteRelaxed(&l.uCount, l.uCount + (u32)delta);
    if (l.pSharedCount)
        AtomicWriteRelaxed(l.pSharedCount, *l.pSharedCount + (u32)delta);
    PerfCountAdd(l.pLevel, (u64)(i64)delta);
}

// Changes the low four bits only. The high four hold the list noted by WsSaveBitmap and must
// survive later moves.
void SetList(SwapPageInfo* r, u8 list) { r->uState = (u8)((r->uState & 0xF0) | list); }

// Leaves the counts alone, so that a loop can move many records and call Count once; the caller
// owes that call before it releases WSLock. Inserting at the tail keeps each list in order of
// entry.
void MoveToTail(SwapPageInfo* r, u8 list)
{
    ListRemove(&r->Links);
    ListInsertTail(&Ws().Lists[list].Head, &r->Links);
    SetList(r, list);
}

// Gathers the accessed bits of all visited mappings into *user. It returns 0 even after a hit, and
// clears the bit as it reads it, so the next scan sees only accesses made since this one.
u32 WsAccessedCb(PhyMemRange*, u32 page, void* user)
{
    *(u32*)user |= PagingCacheTestAndClearAccessed(page);
    return 0;
}

// Inactive pages that have been so for the idle threshold go idle. The
// inactive list is in order of entry, so the walk stops at the first page
// that is not old enough.
void AgeInactive()
{
    WS& ws = Ws();
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:232");
    ListLink* head = &ws.Lists[WS_LIST_INACTIVE].Head;
    u32 moved = 0;
    while (!ListIsEmpty(head)) {
        SwapPageInfo* r = RecordOf(head->pNext);
        // The subtraction is cut to a byte because uLastPeriod is one. A page that went inactive
        // at period 300 has 44 stored; at period 310 the difference is 266, which as a byte is the
        // right age, 10. A threshold of 0 lets every inactive page go idle at once.
        if ((u8)(ws.uPeriod - r->uLastPeriod) < ws.uIdleThreshold)
            break;
        MoveToTail(r, WS_LIST_IDLE);
        moved++;
    }
    Count(WS_LIST_INACTIVE, -(i32)moved);
    Count(WS_LIST_IDLE, (i32)moved);
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:249");
}

void ScanWork()
{
    WS& ws = Ws();
    // Aging runs before the active scan, so pages made inactive by this scan are first considered
    // for idle at a later one. The count is read without the lock merely to skip needless work.
    if (AtomicReadRelaxed(&ws.Lists[WS_LIST_INACTIVE].uCount))
        AgeInactive();
    i64 min = PmmWsBounds(PmmHeader()).iMin;
    u32 active = AtomicReadRelaxed(&ws.Lists[WS_LIST_ACTIVE].uCount);
    if (min < (i64)active) {
        // Only the active pages above the host's minimum are examined, capped by uScanPages. With
        // a minimum of 1000 and 1100 active pages the scan looks at 100; with 5000 active it looks
        // at uScanPages.
        u64 excess = (u64)((i64)active - min);
        WsScanActive(excess < ws.uScanPages ? (u32)excess : ws.uScanPages);
    }
}

// Collects up to n unlocked records into the scratch array, idle list
// first. WSLock held.
u32 Collect(SwapPageInfo** out, u32 n)
{
    static const u8 order[3] = {WS_LIST_IDLE, WS_LIST_INACTIVE, WS_LIST_ACTIVE};
    u32 got = 0;
    for (u8 list : order) {
        WsList& l = Ws().Lists[list];
        if (l.uCount == 0)
            continue;
        for (ListLink* at = l.Head.pNext; at != &l.Head && got < n; at = at->pNext) {
            SwapPageInfo* r = RecordOf(at);
            if (AtomicRead32(&r->uLockCount) == 0)
                out[got++] = r;
        }
    }
    return got;
}

// Gives up to n pages back; stops after 16 refused releases.
i32 ReleaseLoop(i32 n, u32 recovering)
{
    // Before the manager's start no page is present.
    if (!Ws().bStarted)
        return 0;
    // The array belongs to this VCPU, so its contents stay valid after WSLock is dropped for the
    // host request.
    SwapPageInfo** scratch = WsScratch();
    i32 freed = 0;
    u32 failures = 0;
    while (n > 0) {
        SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:128");
        u32 got = Collect(scratch, (u32)n < WS_BATCH_PAGES ? (u32)n : WS_BATCH_PAGES);
        SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:133");
        u32 given = PpUnlockPagesToHost(scratch, got, recovering);
        if (given == 0) {
            // Failures are counted over the whole call and not reset by a success, which bounds
            // the loop when nothing can be released. A partial success just lowers n, and the next
            // round collects afresh.
            if (++failures >= RELEASE_FAILURES)
                break;
            continue;
        }
        freed += (i32)given;
        n -= (i32)given;
    }
    if (freed == 0 && n > 0) {
        OutputToLog(0, "WsFree failed. %d pages left unfreed", n);
        WsPrintInfo();
    }
    return freed;
}

u32* WsBitmap() { return (u32*)g_MonBufPtrs.pWsBitmap; }
// Rounds up, so 33 pages take 2 words.
u32 WsBitmapWords() { return (PhyMemRamPages() + 31) / 32; }

} // namespace

SwapPageInfo** WsScratch() { return g_WsScratch[GetCurrentVcpuNumber()]; }

u32 WsInit()
{
    WS& ws = Ws();
    SpinLockInit(&ws.WSLock, "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:375");
    // Cleared first and set as the last step, so that ReleaseLoop stays out until the lists and
    // records are ready.
    ws.bStarted = 0;
    auto* header = (u8*)g_MonBufPtrs.pPhyMemMan;
    const u32 sharedOffsets[3] = {__builtin_offsetof(PmmSharedHeader, uActivePages),
                                  __builtin_offsetof(PmmSharedHeader, uInactivePages),
                                  __builtin_offsetof(PmmSharedHeader, uIdlePages)};
    for (u32 k = 0; k < 3; k++) {
        WsList& l = ws.Lists[k];
        l.uId = k;
        l.uCount = 0;
        ListInit(&l.Head);
        l.pSharedCount = header ? (volatile u32*)(header + sharedOffsets[k]) : nullptr;
        if (l.pSharedCount)
            *l.pSharedCount = 0;
        // A counter of that name is reused.
        auto* storage = (PerfCounterStorage*)g_MonBufPtrs.pPerfCounters;
        l.pLevel = nullptr;
        if (!storage)
            return 0;
        i32 r = PerfCounterRegister(storage, g_WsLevelNames[k], &l.pLevel);
        if (r != 0 && r != PERF_REG_EXISTS)
            return 0;
        PerfCountSet(l.pLevel, 0);
    }

    ws.uPeriod = 0;
    ws.uScanPending = 0;
    ws.uIdleThreshold = 0;
    ws.uScanPages = SystemFlagGetU32("kernel.ws.scan_pages", 256);
    // Locked guest memory is never aged: a period of 0 leaves the timer initialised but not
    // started, and the idle threshold at 0.
    ws.uScanPeriod = GuestMemLocked() ? 0 : SystemFlagGetU32("kernel.ws.scan_period", 10);
    RTimerInit(&ws.Timer, WsTimerCallback, 0, RTIMER_PERIODIC, "WsTimer");
    if (ws.uScanPeriod && ws.uScanPages) {
        // Turns seconds into scan periods: 600 s at one scan per 10 s gives 60. With a period of 1
        // s the result would be 600, which is trimmed to 255.
        u32 t = SystemFlagGetU32("kernel.ws.idle_threshold", 600) / ws.uScanPeriod;
        if (t <= MAX_IDLE_THRESHOLD) {
            ws.uIdleThreshold = t;
        } else {
            ws.uIdleThreshold = MAX_IDLE_THRESHOLD;
            OutputToLog(0, "ws: idle threshold was trimmed to %u", ws.uScanPeriod * MAX_IDLE_THRESHOLD);
        }
        // Computed in 64 bits because the timer takes 32-bit microseconds: 5000 s is
        // 5,000,000,000, which does not fit and becomes 0xFFFFFFFF, about 4295 s.
        u64 period = (u64)ws.uScanPeriod * USEC_PER_SEC;
        RTimerStart(&ws.Timer, period > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)period);
    }

    WsInitRecords(0, PhyMemSwapPages());
    ws.bStarted = 1;
    return 1;
}

void WsInitRecords(u32 firstSwap, u32 count)
{
    SwapPageInfo* records = PpRecords();
    for (u32 i = firstSwap; records && i < firstSwap + count; i++) {
        SwapPageInfo* r = &records[i];
        r->uLastPeriod = 0;
        ListInit(&r->Links);
        // Needed even for zeroed records: list number 0 means active, and WsInsertActive aborts on
        // a record that seems to be on a list.
        SetList(r, WS_LIST_NONE);
    }
}

// The record must be on no list; a second insertion aborts, since relinking it would corrupt the
// list it is on.
void WsInsertActive(SwapPageInfo* r)
{
    CheckLocked("PANIC@43.14");
    if (SwapPageList(r) != WS_LIST_NONE)
        MON_ABORT("PANIC@43.16");
    SetList(r, WS_LIST_ACTIVE);
    ListInsertTail(&Ws().Lists[WS_LIST_ACTIVE].Head, &r->Links);
    Count(WS_LIST_ACTIVE, 1);
    PerfCountAdd(g_PerfCounters.pWsPages, 1);
    PerfCountInc(g_PerfCounters.pWsPagein);
}

void WsRemove(SwapPageInfo* r)
{
    CheckLocked("PANIC@43.13");
    u8 list = SwapPageList(r);
    // A record on no list is left as it is, so removing twice does no harm.
    if (list == WS_LIST_NONE)
        return;
    ListRemove(&r->Links);
    ListInit(&r->Links);
    Count(list, -1);
    SetList(r, WS_LIST_NONE);
    PerfCountAdd(g_PerfCounters.pWsPages, (u64)-1);
    PerfCountInc(g_PerfCounters.pWsPageout);
}

void WsTouch(SwapPageInfo* r)
{
    CheckLocked("PANIC@43.14");
    u8 list = SwapPageList(r);
    if (list != WS_LIST_NONE) {
        // The old list was read beforehand because the move overwrites it. For a page already
        // active the two Count calls cancel out, and only its place at the tail changes.
        MoveToTail(r, WS_LIST_ACTIVE);
        Count(list, -1);
    } else {
        SetList(r, WS_LIST_ACTIVE);
        ListInsertTail(&Ws().Lists[WS_LIST_ACTIVE].Head, &r->Links);
    }
    Count(WS_LIST_ACTIVE, 1);
}

void WsTimerCallback(u64)
{
    WS& ws = Ws();
    ws.uPeriod = ws.uPeriod + 1;
    // Runs a scan left over from the previous tick that no VCPU has picked up. Raising the flag
    // first would make this call consume the new request at once instead of leaving it to others.
    WsProcessScanRequest();
    AtomicWrite32(&ws.uScanPending, 1);
}

void WsProcessScanRequest()
{
    WS& ws = Ws();
    // The plain read avoids a costly exchange when nothing is pending; the exchange then lets
    // exactly one VCPU win the request.
    if (AtomicRead32(&ws.uScanPending) && AtomicXchg32(&ws.uScanPending, 0))
        ScanWork();
}

void WsScanActive(u32 count)
{
    WS& ws = Ws();
    bool nested = NestedPagingHooks != nullptr;
    RSpinLockAcquire(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Ws:184");
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:185");
    ListLink* head = &ws.Lists[WS_LIST_ACTIVE].Head;
    ListLink* at = head->pNext;
    ListLink* lastStayed = nullptr;
    u32 inactivated = 0;
    for (u32 examined = 0; at != head && examined < count; examined++) {
        // Taken now, because moving the record relinks it into the inactive list.
        ListLink* next = at->pNext;
        SwapPageInfo* r = RecordOf(at);
        bool stays = AtomicRead32(&r->uLockCount) != 0;
        // With nested paging the accessed bits are not consulted, so every examined page that is
        // not locked goes inactive.
        if (!stays && !nested) {
            u32 accessed = 0;
            PhyMemForEachSwapMapping(PpSwapIndexOf(r), WsAccessedCb, &accessed);
            stays = accessed != 0;
        }
        if (stays) {
            lastStayed = at;
        } else {
            PpDropMappings(&r, 1);
            MoveToTail(r, WS_LIST_INACTIVE);
            r->uLastPeriod = (u8)ws.uPeriod;
            inactivated++;
        }
        at = next;
    }
    // The pages that stayed go behind the ones not examined: the next scan
    // starts where this one stopped.
    if (lastStayed && lastStayed->pNext != head) {
        // Rotates the list by moving its head instead of the records. With A B C D E and a count
        // of 3, if A and C stay and B goes, the list is A C D E; the head is put behind C, giving
        // D E A C. If no page stayed, the head already precedes the first page not examined.
        head->pPrev->pNext = head->pNext;
        head->pNext->pPrev = head->pPrev;
        ListInsertAfter(lastStayed, head);
    }
    Count(WS_LIST_ACTIVE, -(i32)inactivated);
    Count(WS_LIST_INACTIVE, (i32)inactivated);
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:213");
    RSpinLockRelease(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Ws:214");
}

i32 WsFree(i32 count, u32 recovering) { return ReleaseLoop(count, recovering); }

void WsFreeBatch()
{
    if (GuestMemLocked())
        MON_ABORT("PANIC@43.5");
    ReleaseLoop(FREE_BATCH_PAGES, 1);
}

void WsCheckForChanges()
{
    volatile PmmSharedHeader* h = PmmHeader();
    // The shrink request is the header's first word.
    i32 n = (i32)AtomicXchg32((volatile u32*)g_MonBufPtrs.pPhyMemMan, 0);
    if (n == 0)
        return;
    if (LogLevelOn(3))
        OutputToLog(3, "[ws]: free %d pages", n);
    if (n < 0)
        return;
    i64 usedGuest = PmmUsedGuest(h);
    // The message does not end the request: the release below still gives back as many pages as it
    // can.
    if (n > usedGuest) {
        OutputToLog(0, "[WS] Cannot swapout %d pg (min=%lld, used_guest=%lld,used_vmm=%lld)", n,
                    (long long)PmmWsBounds(h).iMin, (long long)usedGuest, (long long)PmmUsedVmm(h));
        SendGuiMessage(GUI_CANNOT_SWAP_OUT, 1, 0, nullptr);
    }
    i32 freed = ReleaseLoop(n, 0);
    // A release that freed nothing has already been logged by ReleaseLoop.
    if (freed && freed < n)
        OutputToLog(0, "WsCheckForChanges failed to swap out enough pages %x, %x", (u32)n, (u32)usedGuest);
}

void WsSaveBitmap()
{
    u32* bitmap = WsBitmap();
    if (!bitmap)
        return;
    u32 words = WsBitmapWords();
    if (GuestMemLocked()) {
        // Locked memory is present in full, so all pages are marked. The lists noted in uState are
        // not refreshed on this path.
        memset(bitmap, 0xFF, (u64)words * 4);
        return;
    }
    memset(bitmap, 0, (u64)words * 4);
    u32 ram = PhyMemRamPages(), total = PhyMemSwapPages();
    u32 saved[3] = {0, 0, 0};
    SwapPageInfo* records = PpRecords();
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:467");
    for (u32 p = 0; p < total; p++) {
        SwapPageInfo* r = &records[p];
        u8 list = SwapPageList(r);
        // Notes the current list in both halves: idle becomes 0x22, no list 0x33. This is done for
        // pages beyond guest RAM too, though they get no bit.
        r->uState = (u8)(list << 4 | list);
        if (list == WS_LIST_NONE || p >= ram)
            continue;
        // Page 70 is bit 6 of word 2.
        bitmap[p / 32] |= 1u << (p % 32);
        saved[list]++;
    }
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:480");
    OutputToLog(0, "WsSaveBitmap finished. Saved %u of %u pages (%u active, %u inactive, %u idle)",
                saved[0] + saved[1] + saved[2], ram, saved[0], saved[1], saved[2]);
}

// Overwrites the bitmap of WsSaveBitmap with the pages that were on one list at that save. It
// reads the high half of uState, so moves made since then do not show.
void WsBuildListBitmap(u8 list)
{
    u32* bitmap = WsBitmap();
    if (!bitmap)
        return;
    memset(bitmap, 0, (u64)WsBitmapWords() * 4);
    SwapPageInfo* records = PpRecords();
    for (u32 p = 0; p < PhyMemRamPages(); p++)
        if ((records[p].uState >> 4) == list)
            bitmap[p / 32] |= 1u << (p % 32);
}

void WsResetSwap()
{
    if (GuestMemLocked())
        return;
    i64 usedGuest = PmmUsedGuest(PmmHeader());
    // Asks for all guest pages in use, clamped to what the signed count can hold; locked pages
    // stay.
    i32 freed = ReleaseLoop(usedGuest > 0x7FFFFFFF ? 0x7FFFFFFF : (i32)usedGuest, 0);
    OutputToLog(0, "[WsResetSwap] reseted %x pages of %x pages", (u32)freed, (u32)usedGuest);
}

void WsPrintInfo()
{
    const WS& ws = Ws();
    const volatile PmmSharedHeader* h = PmmHeader();
    if (!h)
        return;
    u32 notInWs = 0;
    SwapPageInfo* records = PpRecords();
    // Counts pages that have a host page but are on no list. WSLock is not taken, so the figures
    // may be from slightly different moments.
    for (u32 i = 0; records && i < PhyMemSwapPages(); i++)
        if (records[i].uHostPage != 0 && SwapPageList(&records[i]) == WS_LIST_NONE)
            notInWs++;
    u32 lists[3];
    for (u32 k = 0; k < 3; k++)
        lists[k] = ws.Lists[k].pSharedCount ? AtomicReadRelaxed(&ws.Lists[k].uCount) : 0;
    const PmmWsBoundsPair bounds = PmmWsBounds(h);
    u32 min = (u32)bounds.iMin, max = (u32)bounds.iMax, limit = (u32)PmmLimit(h);
    u32 usedGuest = (u32)PmmUsedGuest(h), usedVmm = (u32)PmmUsedVmm(h);
    // The figures in brackets are megabytes, at 256 pages each: 51200 pages print as 200. The idle
    // threshold is turned back into seconds, so 60 periods of 10 s print as 600.
    OutputToLogNoFlags("mon.info.ws period: %u scan: %u idle_thr: %u\n"
                       "            min: %u(%u) max: %u(%u) limit: %u(%u)\n"
                       "            used_guest: %u(%u) used_vmm: %u(%u)\n"
                       "            not_in_ws: %u(%u) active: %u(%u) inactive: %u(%u) idle: %u(%u)",
                       ws.uScanPeriod, ws.uScanPages, ws.uIdleThreshold * ws.uScanPeriod, min, min >> 8, max,
                       max >> 8, limit, limit >> 8, usedGuest, usedGuest >> 8, usedVmm, usedVmm >> 8, notInWs,
                       notInWs >> 8, lists[0], lists[0] >> 8, lists[1], lists[1] >> 8, lists[2], lists[2] >> 8);
    OutputToLogNoFlags("mon.info.balloon: actual %u, target %u (min=%u, max=%u, peak=%u)", (u32)h->iBalloonActual,
                       (u32)h->iBalloonTarget, (u32)h->iBalloonMin, (u32)h->iBalloonMax,
                       MonState.PhyMemMan.uBalloonPeak);
}

} // namespace Mon
