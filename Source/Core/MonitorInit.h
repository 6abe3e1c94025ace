// Monitor initialisation (host-call command 3) and close (command 4).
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

u32 HpcMonitorInit();
u32 HpcMonitorClose();

} // namespace Mon
