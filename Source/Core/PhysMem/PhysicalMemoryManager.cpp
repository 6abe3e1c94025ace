// The physical memory manager: host pages are locked into swap-page records
// on demand through the request blocks of PHY_MEM_MAN_MEMORY, counted while
// mappings and accesses use them, and given back or discarded in batches.
//
// WSLock guards the records and the request blocks; it is never held
// across a request to the host. The lock count alone changes without it,
// by atomic additions: the lock fast path adds first and reads the host
// page after, a release clears the host page first and reads the count
// after, so one of the two always sees the other.
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonSmp.h"
#include "Core/Paging/Paging.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Std/Runtime.h"
#include "Core/PhysMem/Ws.h"
#include "Core/MonStateShare.h"

// Turns a swap index into the number of the host page behind it and gives host pages back in
// batches. A fetch returns a present page at once. For an absent one it sizes a run of pages,
// marks their records as loading, drops WSLock for the host request and copies the answer into the
// records afterwards. A refusal makes the fetching VCPU free a batch and retry with single pages,
// while other VCPUs that need an absent page wait for it. On the way back, a page leaves its
// record only while its lock count is zero, and its mappings and TLB entries go before the host is
// told.
#define MON_SOURCE_FILE "Core\\PhysicalMemoryManager"

namespace Mon {

// Written here only with WSLock held, but polled without it by the waiting VCPUs. The claim
// outlasts a single retry: it ends when the claiming VCPU next completes a fetch with a present
// page.
volatile i32 g_PpFreeingVcpu = -1;

namespace {

constexpr u32 FETCH_ATTEMPTS = 6;
// Only an upper bound for the request size: the group rule in BlockSize cuts a run to at most 256
// pages.
constexpr u32 BLOCK_CAP = 1024;
constexpr u32 BLOCK_GROUP = 256;          // a lock request never crosses such a group
constexpr u32 FREEING_WAIT_USEC = 1000;
constexpr u32 GUI_CANNOT_GET_PAGE = 0x80000537;
constexpr u32 GUI_HOST_LEFT_REQUEST = 0x80010013;

SpinLock* WsLock() { return &MonState.PhyMemMan.Ws.WSLock; }
RSpinLock* PagingLock() { return &MonState.PagingCache.PagingCacheLock; }
// One word per request block: 1 from the moment the request is set up, and expected back at 0 once
// the host has answered.
volatile u32* InFlight() { return (volatile u32*)g_MonBufPtrs.pPmmReqSync; }

// A present page found by a fetch.
u64 FetchPresent(SwapPageInfo* r, u32 flags)
{
    // Ends this VCPU's claim on freeing, which lets the VCPUs in WaitWhileAnotherVcpuFrees go on.
    if (g_PpFreeingVcpu == (i32)GetCurrentVcpuNumber())
        g_PpFreeingVcpu = -1;
    // No second look at the host page is needed here, unlike in PpLockSwapPage: a release clears
    // it under WSLock, which this caller holds.
    if (flags & PP_FETCH_LOCK)
        AtomicAdd32(&r->uLockCount, 1);
    if (flags & PP_FETCH_DIRTY)
        SwapPageSet(r, SWAP_PAGE_DIRTY);
    WsTouch(r);
    PerfCountSet(g_PerfCounters.pWsLimit, (u64)PmmLimit(PmmHeader()));
    return r->uHostPage;
}

void WaitWhileAnotherVcpuFrees()
{
    // Called with WSLock held and returns with it held, but may drop it in between, so the caller
    // has to look at its record again. The inner loop sleeps until the claim is gone; the outer
    // one tests again under the lock, since another VCPU may have claimed in the meantime.
    i32 self = (i32)GetCurrentVcpuNumber();
    while (g_PpFreeingVcpu != -1 && g_PpFreeingVcpu != self) {
        SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:684");
        while (g_PpFreeingVcpu != -1)
            DelayVcpuExecution(FREEING_WAIT_USEC);
        SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:697");
    }
}

// Pages of a lock request starting at swap index i.
u32 BlockSize(u32 i, u32 cap)
{
    const volatile PmmSharedHeader* h = PmmHeader();
    u32 ram = PhyMemRamPages(), total = PhyMemSwapPages();
    u32 n = MonState.PhyMemMan.uPrefetchPages < cap ? MonState.PhyMemMan.uPrefetchPages : cap;
    // With the host's limit below the working-set maximum, or too little room left under the
    // limit, prefetching would only provoke a refusal, so one page is asked for. With 1000 pages
    // used and a limit of 1050, a run of 64 becomes 1.
    if (PmmLimit(h) < PmmWsBounds(h).iMax)
        n = 1;
    if (PmmUsedVmm(h) + PmmUsedGuest(h) + (i64)n > PmmLimit(h))
        n = 1;
    if (n > BLOCK_CAP)
        n = BLOCK_CAP;
    if (i + n > total)
        n = total - i;
    // Cuts the run at the group's end: i = 250 with n = 32 would reach index 281 in the next
    // group, so n becomes 256 - 250 = 6.
    if (i / BLOCK_GROUP != (i + n - 1) / BLOCK_GROUP)
        n = BLOCK_GROUP - i % BLOCK_GROUP;
    // A run doesn't straddle the end of guest RAM either; the pages beyond it need a request of
    // their own.
    if (i < ram && ram < i + n)
        n = ram - i;
    if (n == 0)
        MON_ABORT("PANIC@43.102(%u,%u,%u)", i, total, (u32)PmmWsBounds(h).iMax);
    return n;
}

// The lowest-numbered free request block, cleared for a new request.
u32 TakeFreeBlock()
{
    // One block per VCPU is enough, because PpLockPageBlock gives up its use of a block before it
    // returns, so a VCPU looking for a block holds none.
    for (u32 k = 0; k < MonState.SmpData.uVcpuCount; k++) {
        PmmRequestBlock* b = PmmBlock(k);
        if (b->uUsers == 0) {
            // The clearing stops short of the release area. That part belongs to VCPU k, which may
            // be filling it without WSLock while another VCPU takes block k for a lock request.
            memset(b, 0, PMM_BLOCK_CLEAR_BYTES);
            return k;
        }
    }
    MON_ABORT("PANIC@43.121");
}

// Copies the host's answer into the records; the first user fills them,
// the last one clears the loading marks. WSLock held.
u32 TakeInAnswer(u32 k)
{
    PmmRequestBlock* b = PmmBlock(k);
    // With three users, the first to get here copies the host pages, the second returns early, and
    // the third clears the loading marks. A sole user does both in one pass. The block counts as
    // free once uUsers is 0, so the marks must be cleared under the same hold of WSLock.
    b->uUsers = b->uUsers - 1;
    u32 pages = b->uCount * b->uPagesPerEntry;
    u32 result = b->uStatus == 0 ? pages : 0;
    if (b->uDone && b->uUsers != 0)
        return result;
    SwapPageInfo* records = PpRecords();
    for (u32 u = 0; u < pages; u++) {
        u32 swap = b->uFirst + u;
        SwapPageInfo* r = &records[swap];
        // A record keeps its block number until the last user is done, so a different number means
        // that record and block no longer belong together.
        if (r->uBlock != k)
            MON_ABORT("PANIC@43.120(%p, %u, %x)", b, r->uBlock, swap);
        if (!b->uDone && b->uStatus == 0) {
            if (r->uHostPage != 0 || (r->uState & 0xF) != WS_LIST_NONE)
                MON_ABORT("PANIC@43.809");
            u64 host = b->HostPages[u];
            if (host > 0xFFFFFFFFull) {
                // The record keeps 32 bits: the page stays absent rather
                // than naming some other host page.
                OutputToLog(0, "[PMM] host page %#llx for swap index %#x does not fit the page record",
                            (unsigned long long)host, swap);
            } else if (host != 0) {
                // Written atomically because the fast path of PpLockSwapPage reads it without
                // WSLock.
                AtomicWrite32(&r->uHostPage, (u32)host);
                WsInsertActive(r);
            }
        }
        if (b->uUsers == 0) {
            SwapPageClear(r, SWAP_PAGE_LOADING);
            r->uBlock = SWAP_NO_BLOCK;
        }
    }
    b->uDone = 1;
    return result;
}

// Locks the pages of one request; WSLock held (released around the
// request). Returns the pages locked, 1 when the first page was already
// present, 0 when the host refused.
u32 PpLockPageBlock(u32 first, u32 n)
{
    SwapPageInfo* records = PpRecords();
    i32 block = -1;
    u32 marked = 0;
    // Collects the leading run of pages that are absent and not yet being loaded. The request can
    // therefore be shorter than n: with first = 512, n = 8 and page 515 present, only 512 to 514
    // are marked. The marks keep other VCPUs from requesting the same pages while WSLock is
    // released.
    for (u32 i = first; i < first + n; i++) {
        SwapPageInfo* r = &records[i];
        if (r->uHostPage != 0 || SwapPageHas(r, SWAP_PAGE_LOADING))
            break;
        if (block < 0)
            block = (i32)TakeFreeBlock();
        SwapPageSet(r, SWAP_PAGE_LOADING);
        // The number is kept in one byte in which 0xFF means no block, so block numbers must stay
        // below 255.
        r->uBlock = (u8)block;
        marked++;
    }
    PmmRequestBlock* b;
    if (marked) {
        b = PmmBlock((u32)block);
        b->uUsers = b->uUsers + 1;
        AtomicWrite32(&InFlight()[block], 1);
        b->uFirst = first;
        b->uStatus = PMM_STATUS_PENDING;
        b->uCount = marked;
        b->uPagesPerEntry = 1;
    } else {
        SwapPageInfo* r = &records[first];
        // Nothing was marked, so the first page is either present or being loaded through another
        // VCPU's block.
        if (r->uHostPage != 0)
            return 1;
        block = r->uBlock;
        b = PmmBlock((u32)block);
        // A loading record must have a block with at least one user, otherwise nobody would clear
        // its mark. Blocks with larger entries cannot be joined. The values are copied first
        // because they may change once the lock is released.
        if (b->uUsers == 0 || b->uPagesPerEntry != 1) {
            u32 users = b->uUsers, perEntry = b->uPagesPerEntry;
            SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:182");
            MON_ABORT("PANIC@43.122 (%u, %u)", users, perEntry);
        }
        // Join the request that covers the page.
        b->uUsers = b->uUsers + 1;
        // The host has already answered and the earlier users have yet to finish, so the answer
        // can be taken in without another request.
        if (AtomicRead32(&InFlight()[block]) == 0)
            return TakeInAnswer((u32)block);
    }
    // Filled in while WSLock is still held; a joining VCPU sends the same request as the one that
    // opened the block. The widening to 64 bits matters from index 0x100000 on, where the byte
    // address reaches 4 GiB.
    PmmBlockRequest req = {(u32)block, (u64)b->uFirst * PAGE_SIZE, b->uCount, b->uPagesPerEntry, 0};
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:217");
    SendApiRequest(API_PMM_LOCK_PAGE, &req, sizeof req, 0);
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:221");
    if (AtomicRead32(&InFlight()[block]) != 0) {
        SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:225");
        OutputToLog(0, "PANIC@43.123(%x,%x,%u)", first, n, (u32)block);
        SendGuiMessage(GUI_HOST_LEFT_REQUEST, 1, 0, nullptr);
        // The host answered without finishing the block: nothing it left
        // there can be trusted.
        MON_ABORT("PANIC@43.123(%x,%x,%u)", first, n, (u32)block);
    }
    return TakeInAnswer((u32)block);
}

MON_NORETURN void CannotGetPage()
{
    // Entered with WSLock held. The figures are read before it is released, since the log and the
    // messages below go out without it. The GUI is told only when the monitor itself uses more
    // than the working-set minimum; the abort follows either way.
    const volatile PmmSharedHeader* h = PmmHeader();
    u64 usedGuest = (u64)PmmUsedGuest(h), usedVmm = (u64)PmmUsedVmm(h);
    const PmmWsBoundsPair bounds = PmmWsBounds(h);
    u64 min = (u64)bounds.iMin, max = (u64)bounds.iMax;
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:737");
    if (usedVmm > min) {
        OutputToLog(0, "[WS] Cannot get page (min=%u, used_guest=%u,used_vmm=%u)", (u32)min, (u32)usedGuest,
                    (u32)usedVmm);
        SendGuiMessage(GUI_CANNOT_GET_PAGE, 1, 0, nullptr);
    }
    WsPrintInfo();
    MON_ABORT("PANIC@43.10(%llu, %llu, %llu, %llu)",
              (unsigned long long)usedGuest, (unsigned long long)usedVmm, (unsigned long long)min,
              (unsigned long long)max);
}

void SetDirtyLocked(SwapPageInfo* r)
{
    // The test without the lock spares pages that are already dirty the cost of WSLock. Callers
    // must not hold WSLock, as it is taken here.
    if (SwapPageHas(r, SWAP_PAGE_DIRTY))
        return;
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:530");
    SwapPageSet(r, SWAP_PAGE_DIRTY);
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:532");
}

u32 DropPageCb(PhyMemRange*, u32 page, void*)
{
    PagingDropPhysPage(page);
    return 0;
}

} // namespace

u64 PpFetchSwapPage(u32 swap, u32 flags)
{
    // The caller must hold WSLock; a lock value above 0 counts as not held. The lock may be
    // released and taken again on the way, so whatever the caller read from other records before
    // the call may be out of date.
    if (SpinLocksActive() && SpinLockValue(WsLock()) > 0)
        MON_ABORT("PANIC@43.7");
    if (swap >= PhyMemSwapPages())
        MON_ABORT("PANIC@43.8(%x)", swap);
    SwapPageInfo* r = &PpRecords()[swap];
    u32 budget = FETCH_ATTEMPTS;
    u32 cap = BLOCK_CAP;
    for (;;) {
        if (r->uHostPage != 0)
            return FetchPresent(r, flags);
        if (flags & PP_FETCH_IF_PRESENT)
            return PHY_NO_HOST_PAGE;
        WaitWhileAnotherVcpuFrees();
        // The wait may have dropped WSLock, and another VCPU may have brought the page in by now.
        if (r->uHostPage != 0)
            continue;
        if (PpLockPageBlock(swap, BlockSize(swap, cap)) != 0) {
            // A granted request can still leave this page absent, when the host entered 0 for it
            // or a number too large for the record. Freeing pages would not help then, so the loop
            // ends without a retry.
            if (r->uHostPage != 0)
                return FetchPresent(r, flags);
            break;
        }
        // Refused: make room and retry page by page.
        if (g_PpFreeingVcpu == -1)
            g_PpFreeingVcpu = (i32)GetCurrentVcpuNumber();
        SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:702");
        WsFreeBatch();
        SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:678");
        cap = 1;
        // Another VCPU is already loading the page, so this round does not use up the budget; the
        // next one joins that request. Otherwise the sixth refusal ends the loop.
        if (SwapPageHas(r, SWAP_PAGE_LOADING))
            continue;
        if (--budget == 0)
            break;
    }
    if (r->uHostPage != 0)
        return FetchPresent(r, flags);
    CannotGetPage();
}

u64 PpLockSwapPage(u32 swap, u32 noWait)
{
    if (swap >= PhyMemSwapPages())
        return PHY_NO_HOST_PAGE;
    SwapPageInfo* r = &PpRecords()[swap];
    if (AtomicRead32(&r->uHostPage) != 0) {
        // Counting first keeps a release from completing unnoticed. If the page turns out to be
        // gone, the count is taken back and the slow path decides under WSLock. A release that saw
        // the brief count puts its page back, so with noWait the answer can be "no page" for one
        // that is present again a moment later.
        AtomicAdd32(&r->uLockCount, 1);
        u32 host = AtomicRead32(&r->uHostPage);
        if (host != 0)
            return host;
        AtomicAdd32(&r->uLockCount, (u32)-1);
    }
    if (noWait)
        return PHY_NO_HOST_PAGE;
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:787");
    u64 host = PpFetchSwapPage(swap, PP_FETCH_LOCK);
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:789");
    return host;
}

u64 PpLockSwapPageForAccess(u32 swap, u32 flags)
{
    if (swap >= PhyMemSwapPages())
        return PHY_NO_HOST_PAGE;
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:787");
    // The lock count rises only if flags contain PP_FETCH_LOCK, and then a PpUnlockSwapPage has to
    // follow. Without that flag the page may be given back as soon as WSLock is released.
    u64 host = PpFetchSwapPage(swap, flags);
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:789");
    return host;
}

void PpLockSwapPageLocked(u32 swap, u64* out)
{
    if (SpinLocksActive() && SpinLockValue(WsLock()) > 0)
        MON_ABORT("PANIC@43.14");
    // An index out of range leaves *out untouched, so the caller has to preset it.
    if (swap < PhyMemSwapPages())
        *out = PpFetchSwapPage(swap, PP_FETCH_LOCK);
}

u32 PpLockPageWithPrefetch(u32 swap, u32 cap)
{
    if (cap == 0)
        MON_ABORT("PANIC@43.531(%u,%u)", swap, cap);
    if (SpinLocksActive() && SpinLockValue(WsLock()) > 0)
        MON_ABORT("PANIC@43.500");
    // Makes a single attempt: it neither frees pages after a refusal nor raises a lock count. The
    // caller has to handle a result of 0.
    return PpLockPageBlock(swap, BlockSize(swap, cap));
}

void PpUnlockSwapPage(u32 swap, u32 dirty)
{
    if (swap >= PhyMemSwapPages()) {
        OutputToLog(0, "PpUnlockSwapPage. Out of range 0x%x, 0x%x", swap, PhyMemSwapPages());
        return;
    }
    SwapPageInfo* r = &PpRecords()[swap];
    // The mark must be set before the count drops. While the count is held, the page cannot be
    // released, so a later release finds the mark and reports the page as dirty.
    if (dirty)
        SetDirtyLocked(r);
    // The test looks at the count from before the subtraction: 0 there means an unlock without a
    // matching lock.
    if (AtomicAdd32(&r->uLockCount, (u32)-1) == 0)
        MON_ABORT("PANIC@43.701(0x%x, %u)", swap, 0u);
}

void PpMarkSwapPageDirty(u32 swap)
{
    // Device pages have no swap page (0xFFFFFFFF) and reach here too.
    if (swap >= PhyMemSwapPages())
        return;
    SetDirtyLocked(&PpRecords()[swap]);
}

u32 PpIsSwapPageDirty(u32 swap)
{
    if (swap >= PhyMemSwapPages())
        return 0;
    return SwapPageHas(&PpRecords()[swap], SWAP_PAGE_DIRTY);
}

void PpDropMappings(SwapPageInfo** records, u32 count)
{
    // Null entries are the pages PpUnlockPagesToHost decided to keep; their mappings stay.
    for (u32 k = 0; k < count; k++)
        if (records[k])
            PhyMemForEachSwapMapping(PpSwapIndexOf(records[k]), DropPageCb, nullptr);
}

u32 PpUnlockPagesToHost(SwapPageInfo** records, u32 count, u32 recovering)
{
    // Entries beyond the first 1024 are neither released nor set to null, so a longer array has to
    // be passed in pieces.
    if (count > PMM_RELEASE_MAX)
        count = PMM_RELEASE_MAX;
    u32 self = GetCurrentVcpuNumber();
    PmmRequestBlock* area = PmmBlock(self);
    u32 listed = 0;

    // PagingLock comes before WSLock, here and in PpDiscardPagesToHost; the reverse order could
    // deadlock two VCPUs. It stays held until the mappings are dropped, so its other holders don't
    // meet a mapping whose page has already left its record.
    RSpinLockAcquire(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMemoryManager:409");
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:411");
    for (u32 k = 0; k < count; k++) {
        SwapPageInfo* r = records[k];
        if (!r || r->uHostPage == 0 || SwapPageHas(r, SWAP_PAGE_LOADING)) {
            records[k] = nullptr;
            continue;
        }
        u32 host = AtomicXchg32(&r->uHostPage, 0);
        if (AtomicRead32(&r->uLockCount) != 0) {
            // Someone holds the page or is just taking it: it goes back into the record, counts as
            // recently used, and its entry is nulled so that its mappings survive.
            AtomicWrite32(&r->uHostPage, host);
            WsTouch(r);
            records[k] = nullptr;
            continue;
        }
        WsRemove(r);
        area->ReleaseIndex[listed++] = PpSwapIndexOf(r);
    }
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:449");
    PpDropMappings(records, count);
    RSpinLockRelease(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMemoryManager:453");
    if (listed == 0)
        return 0;

    area->uReleaseStatus = recovering ? PMM_STATUS_PENDING_RECOVERING : PMM_STATUS_PENDING;
    area->uReleaseCount = listed;
    // Must come before the request: through a stale translation a VCPU could still reach a page
    // the host has already taken back.
    PagingFlushAllTlbs();

    // Enough bytes for one bit per listed page: 10 pages give 10 / 8 + 1 = 2. For 1024 pages the
    // formula gives 129, so it is capped at the 128 bytes of ReleaseDirty.
    u32 bitmapBytes = listed / 8 + 1 < 128 ? listed / 8 + 1 : 128;
    auto* bitmap = (u8*)area->ReleaseDirty;
    if (MonState.PhyMemMan.uTrackDirtyPages) {
        memset(bitmap, 0, bitmapBytes);
        SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:330");
        for (u32 i = 0; i < listed; i++) {
            SwapPageInfo* r = &PpRecords()[area->ReleaseIndex[i]];
            if (!SwapPageHas(r, SWAP_PAGE_DIRTY))
                continue;
            // Entry 37 sets bit 5 of word 1.
            area->ReleaseDirty[i / 32] |= 1u << (i % 32);
            // WSLock was free in between, so the page may have been fetched again. Its mark then
            // may stand for new writes and has to stay.
            if (r->uHostPage == 0)
                SwapPageClear(r, SWAP_PAGE_DIRTY);
        }
        SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:351");
    } else {
        // Without tracking, each listed page is reported as dirty.
        memset(bitmap, 0xFF, bitmapBytes);
    }
    // The payload is just the VCPU number; the list, the count and the bitmap are in that VCPU's
    // release area.
    SendApiRequest(API_PMM_UNLOCK_PAGE, &self, sizeof self, 0);
    if (area->uReleaseStatus != 0)
        MON_ABORT("PANIC@43.3(0x%x)", area->uReleaseStatus);
    return listed;
}

u32 PpDiscardPagesToHost(SwapPageInfo** records, u32 count)
{
    if (count > PMM_RELEASE_MAX)
        count = PMM_RELEASE_MAX;
    u32 self = GetCurrentVcpuNumber();
    PmmRequestBlock* area = PmmBlock(self);
    u32 listed = 0;
    RSpinLockAcquire(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMemoryManager:479");
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:481");
    for (u32 k = 0; k < count; k++) {
        SwapPageInfo* r = records[k];
        // The counterpart to the release above: it takes records that have no host page, are not
        // loading and are not locked. Skipped entries are left as they are in the array, so the
        // result tells how many were listed but not which.
        if (r && r->uHostPage == 0 && !SwapPageHas(r, SWAP_PAGE_LOADING) && AtomicRead32(&r->uLockCount) == 0)
            area->ReleaseIndex[listed++] = PpSwapIndexOf(r);
    }
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\PhysicalMemoryManager:503");
    RSpinLockRelease(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMemoryManager:505");
    if (listed) {
        area->uReleaseStatus = PMM_STATUS_PENDING;
        area->uReleaseCount = listed;
        SendApiRequest(API_PMM_DISCARD_PAGE, &self, sizeof self, 0);
    }
    return listed;
}

void PhyMemManShutdown() {}

} // namespace Mon
