// The working set: the active, inactive and idle lists that every present
// swap page is on, the periodic scan that ages unused pages, the giving
// back of pages to the host (idle first), the bitmap of the pages in use
// at a pause, and the discard and balloon entry points.
#pragma once

#include "Core/PhysMem/WsState.h"

namespace Mon {

// Builds the lists, reads the settings and starts the timer. 1 on success.
u32 WsInit();
// Records of swap pages on no list and without a host page yet: all of them
// at start-up, those a memory-map change adds later.
void WsInitRecords(u32 firstSwap, u32 count);
// The list operations; WSLock held.
void WsInsertActive(SwapPageInfo* record);
void WsRemove(SwapPageInfo* record);
void WsTouch(SwapPageInfo* record);

void WsTimerCallback(u64 argument);
// A scan the timer asked for, from the asynchronous event processing.
void WsProcessScanRequest();
void WsScanActive(u32 count);
// Gives up to count pages back; returns the pages given back.
i32 WsFree(i32 count, u32 recovering);
// Gives a batch of pages back after the host refused memory.
void WsFreeBatch();
// The host's shrink request.
void WsCheckForChanges();
void WsSaveBitmap();
void WsBuildListBitmap(u8 list);
void WsResetSwap();
void WsPrintInfo();

// Guest pages the guest gave away (balloon inflate, tools) and took back
// (deflate), and swap pages a memory-map change gives back.
void WsFreePagesByPFNS(const u64* pfns, u32 count);
void WsClearBitmapByPFNS(const u64* pfns, u32 count);
void WsDiscardPages(u32 firstSwap, u32 count);

// The calling VCPU's array of WS_BATCH_PAGES records for one release.
SwapPageInfo** WsScratch();

} // namespace Mon
