// Least form of the working set: the three lists and their lock, which the
// physical memory manager keeps its present pages on. Nothing ages pages or
// gives them back yet.
#include "Core/Ws.h"
#include "Core/Abort.h"
#include "Core/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Core/PhysicalMemoryManager.h"

namespace Mon {

namespace {

// Keeps each swap page record on at most one of three lists, with the list number in the low four
// bits of its uState. WsInit empties the lists and marks the records as unlisted; after that,
// insert, touch and remove change links, number and counts together under WSLock, so that they
// agree.
WS& Ws() { return MonState.PhyMemMan.Ws; }

void WsCheckLocked(u32 check)
{
    // A lock value above 0 counts as free. The test shows that somebody holds the lock, not that
    // the caller does.
    if (SpinLocksActive() && SpinLockValue(&Ws().WSLock) > 0) {
        if (check == 13)
            AbortRaw("Core\\Ws", __LINE__, "PANIC@43.13");
        AbortRaw("Core\\Ws", __LINE__, "PANIC@43.14");
    }
}

void WsCount(u32 list, i32 delta)
{
    WsList& l = Ws().Lists[list];
    // A delta of -1 becomes 0xFFFFFFFF and the sum wraps: 5 records become 4.
    l.uCount += (u32)delta;
    if (l.pSharedCount)
        *l.pSharedCount = *l.pSharedCount + (u32)delta;
}

u8 WsListOf(const SwapPageInfo* r) { return r->uState & 0xF; }
// The high four bits of uState survive: 0x53 put on list 0 becomes 0x50.
void WsSetList(SwapPageInfo* r, u8 list) { r->uState = (u8)((r->uState & 0xF0) | list); }

} // namespace

u32 WsInit()
{
    WS& ws = Ws();
    SpinLockInit(&ws.WSLock, "&MonState.PhyMemMan.WS.WSLock @ Core\\Ws:375");
    auto* header = (u8*)g_MonBufPtrs.pPhyMemMan;
    volatile u32* shared[3] = {nullptr, nullptr, nullptr};
    if (header) {
        shared[0] = (volatile u32*)(header + __builtin_offsetof(PmmSharedHeader, uActivePages));
        shared[1] = (volatile u32*)(header + __builtin_offsetof(PmmSharedHeader, uInactivePages));
        shared[2] = (volatile u32*)(header + __builtin_offsetof(PmmSharedHeader, uIdlePages));
    }
    for (u32 k = 0; k < 3; k++) {
        WsList& l = ws.Lists[k];
        l.uId = k;
        ListInit(&l.Head);
        l.pSharedCount = shared[k];
        l.uCount = 0;
        if (l.pSharedCount)
            *l.pSharedCount = 0;
    }
    auto* records = (SwapPageInfo*)g_MonBufPtrs.pSwapPageDescr;
    for (u32 i = 0; records && i < MonState.Param.uGuestMemTotalPages; i++) {
        SwapPageInfo* r = &records[i];
        r->uLastPeriod = 0;
        ListInit(&r->Links);
        WsSetList(r, WS_LIST_NONE);
    }
    return 1;
}

void WsInsertActive(SwapPageInfo* r)
{
    WsCheckLocked(14);
    // Linking a record that is already on a list would corrupt that list's chain.
    if (WsListOf(r) != WS_LIST_NONE)
        AbortRaw("Core\\Ws", __LINE__, "PANIC@43.16");
    WsSetList(r, WS_LIST_ACTIVE);
    ListInsertTail(&Ws().Lists[WS_LIST_ACTIVE].Head, &r->Links);
    WsCount(WS_LIST_ACTIVE, 1);
}

void WsRemove(SwapPageInfo* r)
{
    WsCheckLocked(13);
    u8 list = WsListOf(r);
    // Removing an unlisted record does nothing, so callers need not check first.
    if (list == WS_LIST_NONE)
        return;
    ListRemove(&r->Links);
    ListInit(&r->Links);
    WsCount(list, -1);
    WsSetList(r, WS_LIST_NONE);
}

void WsTouch(SwapPageInfo* r)
{
    WsCheckLocked(14);
    u8 list = WsListOf(r);
    // A record already active moves to the tail and the count ends unchanged, which leaves the
    // longest untouched records at the head.
    if (list != WS_LIST_NONE) {
        ListRemove(&r->Links);
        WsCount(list, -1);
    }
    WsSetList(r, WS_LIST_ACTIVE);
    ListInsertTail(&Ws().Lists[WS_LIST_ACTIVE].Head, &r->Links);
    WsCount(WS_LIST_ACTIVE, 1);
}

i32 WsFree(i32, u32) { return 0; }
void WsFreeBatch() {}
void WsPrintInfo() {}


// Least forms: nothing scans or swaps yet.
void WsCheckForChanges() {}
void WsProcessScanRequest() {}
void WsSaveBitmap() {}
void WsResetSwap() {}

} // namespace Mon
