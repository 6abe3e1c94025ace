// Pages whose contents nobody needs any more: guest pages the balloon or
// the guest tools give away go back to the host without being written out
// and the host forgets their contents; the deflate queue takes them back
// (their next access fetches them again); a memory-map change gives back a
// span of swap pages. Each batch collects at most WS_BATCH_PAGES records
// in the calling VCPU's scratch array; WSLock is released before every
// request to the host.
#include "Diag.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/Ws.h"
#include "Core/HostLink/MonitorBuffers.h"

namespace Mon {

namespace {

SpinLock* WsLock() { return &MonState.PhyMemMan.Ws.WSLock; }
bool GuestMemLocked() { return MonState.Param.uLockWholeMem != 0; }

// The record of a guest page, or null (logged when `log`) without one.
SwapPageInfo* RecordOfPfn(u64 pfn, bool log)
{
    u32 page = (u32)pfn;
    u32 swap = PhyMemGetSwapIdx(page, nullptr);
    if (swap >= PhyMemSwapPages()) {
        if (log)
            OutputToLog(0, "[WsFreePagesByPFNS] can't find swap idx for pfn=0x%X", page);
        return nullptr;
    }
    return &PpRecords()[swap];
}

void SetBitmapBit(u32 swap, bool set)
{
    auto* bitmap = (u32*)g_MonBufPtrs.pWsBitmap;
    if (!bitmap || swap >= PhyMemRamPages())
        return;
    if (set)
        bitmap[swap / 32] |= 1u << (swap % 32);
    else
        bitmap[swap / 32] &= ~(1u << (swap % 32));
}

} // namespace

void WsFreePagesByPFNS(const u64* pfns, u32 count)
{
    if (GuestMemLocked()) {
        OutputToLog(0, "[WsFreePagesByPFNS] Can't discard locked guest memory!");
        return;
    }
    // The page cache's slots hold their pages locked, and a locked page
    // stays with the guest: the monitor has touched many of these lately
    // (the guest wrote them before it gave them up).
    PhyPageCacheFlushAll();
    SwapPageInfo** batch = WsScratch();
    u32 n = 0;
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:527");
    for (u32 k = 0; k < count; k++) {
        SwapPageInfo* r = RecordOfPfn(pfns[k], true);
        if (!r)
            continue;
        // Its contents need not be written back.
        SwapPageClear(r, SWAP_PAGE_DIRTY);
        SetBitmapBit(PpSwapIndexOf(r), true);
        batch[n++] = r;
        if (n == WS_BATCH_PAGES) {
            SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:547");
            PpUnlockPagesToHost(batch, n, 0);
            SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:549");
            n = 0;
        }
    }
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:554");
    if (n)
        PpUnlockPagesToHost(batch, n, 0);

    // The host forgets the pages given back above: the discard lists only
    // the absent, unlocked ones.
    n = 0;
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:560");
    for (u32 k = 0; k < count; k++) {
        SwapPageInfo* r = RecordOfPfn(pfns[k], false);
        if (!r)
            continue;
        batch[n++] = r;
        if (n == WS_BATCH_PAGES) {
            SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:571");
            PpDiscardPagesToHost(batch, n);
            SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:573");
            n = 0;
        }
    }
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:578");
    if (n)
        PpDiscardPagesToHost(batch, n);
}

void WsClearBitmapByPFNS(const u64* pfns, u32 count)
{
    SpinLockAcquire(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:498");
    for (u32 k = 0; k < count; k++)
        if (SwapPageInfo* r = RecordOfPfn(pfns[k], true))
            SetBitmapBit(PpSwapIndexOf(r), false);
    SpinLockRelease(WsLock(), "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:512");
}

void WsDiscardPages(u32 firstSwap, u32 count)
{
    if (GuestMemLocked()) {
        OutputToLog(0, "[WsDiscardPages] Can't discard locked guest memory!");
        return;
    }
    // The records end with the swap pages.
    u32 total = PhyMemSwapPages();
    if (firstSwap >= total)
        return;
    if (count > total - firstSwap)
        count = total - firstSwap;
    SwapPageInfo** batch = WsScratch();
    u32 n = 0;
    for (u32 k = 0; k < count; k++) {
        batch[n++] = &PpRecords()[firstSwap + k];
        if (n == WS_BATCH_PAGES || k + 1 == count) {
            PpUnlockPagesToHost(batch, n, 0);
            n = 0;
        }
    }
}

} // namespace Mon
