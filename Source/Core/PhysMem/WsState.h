// The types of Ws.h, by value in monitor state: the prototypes stay
// in Ws.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/Time/RealTimeState.h"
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

} // namespace Mon
