// The working set: the active, inactive and idle lists that every present
// swap page is on, the periodic scan that ages unused pages, the giving
// back of pages to the host (idle first), the bitmap of the pages in use
// at a pause, and the discard and balloon entry points.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/RealTime.h"
#include "Std/List.h"

namespace Mon {

struct SwapPageInfo;
struct PerfCounter;

enum WsListId : u8 {
    WS_LIST_ACTIVE = 0,
    WS_LIST_INACTIVE = 1,
    WS_LIST_IDLE = 2,
    WS_LIST_NONE = 3,
};

struct WsList {
    ListLink Head;                 // SwapPageInfo records through their links
    volatile u32* pSharedCount;    // the list's counter in PmmSharedHeader
    PerfCounter* pLevel;           // "kernel.ws.active", ".inactive", ".idle"
    u32 uId;
    u32 uCount;                    // records on the list
};

struct WS {
    SpinLock WSLock;
    WsList Lists[3];
    volatile u32 uPeriod;          // "WsTimer" ticks
    volatile u32 uScanPending;
    u32 uScanPeriod;               // seconds; 0 = no scanning
    u32 uScanPages;                // most active pages examined per scan
    u32 uIdleThreshold;            // periods inactive before idle, at most 255
    RTimer Timer;                  // "WsTimer"
    u32 bStarted;                  // WsInit has run: pages can be on the lists
};

// Most records one release collects, and the per-VCPU scratch arrays.
constexpr u32 WS_BATCH_PAGES = 1024;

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
