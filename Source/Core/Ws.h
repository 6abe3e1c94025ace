// The working set: the lists every present swap page is on, and the giving
// back of pages to the host when host memory runs short.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

struct SwapPageInfo;

enum WsListId : u8 {
    WS_LIST_ACTIVE = 0,
    WS_LIST_INACTIVE = 1,
    WS_LIST_IDLE = 2,
    WS_LIST_NONE = 3,
};

struct WsList {
    ListLink Head;                 // SwapPageInfo records through their links
    volatile u32* pSharedCount;    // the list's counter in PmmSharedHeader
    u32 uCount;
    u32 uId;
};

// Least form: the lists and their lock; scanning, aging and the timer come
// with the working set.
struct WS {
    SpinLock WSLock;
    WsList Lists[3];
};

// Builds the lists and puts every record on none. 1 on success.
u32 WsInit();
// The list operations; WSLock held.
void WsInsertActive(SwapPageInfo* record);
void WsRemove(SwapPageInfo* record);
void WsTouch(SwapPageInfo* record);
// Gives up to count pages back; returns the pages given back.
i32 WsFree(i32 count, u32 recovering);
// Gives a batch of pages back after the host refused memory.
void WsFreeBatch();
void WsPrintInfo();
// The host's shrink request (asynchronous event bit 36); a scan another
// VCPU asked for, served by a halted VCPU; the bitmap of the working set
// and its swap before a pause.
void WsCheckForChanges();
void WsProcessScanRequest();
void WsSaveBitmap();
void WsResetSwap();

} // namespace Mon
