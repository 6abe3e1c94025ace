// The types of Log.h, by value in monitor state: the prototypes stay
// in Log.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/ByteRingState.h"
#include "Diag.h"

namespace Mon {

// Host-shared: RING_LOG_BUFF_STATE, the start of MON_ABORT_BUFFER, and the
// log state of the open request.
struct LogRingState {
    volatile i32 iLevel;         // requested by the host
    volatile u32 uLostBytes;     // bytes of lines dropped because the ring was full
    volatile i32 bSyncFlush;     // the host drains the ring before a short writer continues
    u32 _rsv0C;
    ByteRing Ring;               // header and data
};
MON_CHECK_OFFSET(LogRingState, iLevel, 0);
MON_CHECK_OFFSET(LogRingState, uLostBytes, 4);
MON_CHECK_OFFSET(LogRingState, bSyncFlush, 8);
MON_CHECK_OFFSET(LogRingState, Ring, 16);
MON_CHECK_SIZE(LogRingState, 48);

struct LogModuleState {
    LogRingState* pOpenState;            // inside host calls
    LogRingState* pRingState;            // outside host calls, from LogInit on
    LogRingState* volatile pAbortCopy;   // null when no abort copy is published
    volatile u32 uAbortCopyRefs;
    i32 iConfiguredLevel;                // "kernel.log.level"
    u32 bPrintVcpu;                      // "kernel.print_vcpu"
    u16 uSerialPort;                     // "kernel.log.serial"; 0 = no echo
    u64 uStartTsc;
    i32 iAsyncDevIndex;                  // the log reader's async device, -1 until found
};

} // namespace Mon
