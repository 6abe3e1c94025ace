// Monitor initialisation (host-call command 3), the monitor-side first
// start, and close (command 4).
#pragma once

#include "MonTypes.h"

namespace Mon {

// Command 3's view of the request block.
struct MON_PACKED HpcInitRequest {
    u64 uCommand;
    u64 uResult;
    volatile u32 uBusy;
    u32 uIpiVector;     // 0x14 proposed by the host, 0 = none
    u32 uIpiShared;     // 0x18
};
MON_CHECK_OFFSET(HpcInitRequest, uIpiVector, 0x14);
MON_CHECK_OFFSET(HpcInitRequest, uIpiShared, 0x18);

// The host's monitor device whose events run the queue of guest pages to
// clear: its key in the monitor-event information, which the first start
// looks for.
constexpr u16 MONEV_KIND_CLEAR_PAGES = 12;
constexpr u16 MONEV_SUBKIND_CLEAR_PAGES = 0;
constexpr u16 MONEV_ID_CLEAR_PAGES = 0xFFFF;

// 0, or the failure's code after logging it; every failure after the state
// check has unlocked the monitor buffers.
u32 HpcMonitorInit();
u32 HpcMonitorClose();
// The structure set-up of init: 0 or a failure code.
i32 InitMonitorStructures();
// Run once, within VCPU 0's first start; its failures are fatal.
u32 MonitorFirstStartInit();

} // namespace Mon
