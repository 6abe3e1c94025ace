// The log ring shared with the host and the log module's state; the
// routines that write a line are in Core/Diag.h.
#pragma once

#include "MonTypes.h"
#include "Core/ByteRing.h"
#include "Core/Diag.h"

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

// "%u.%03u" seconds of a TSC tick count.
void LogFormatTscTime(char* buf, u32 size, u64 ticks);
// The time since LogInit as "%u.%03u sec. ", followed by as much of fmt as fits.
void LogBuildTimedFormat(char* buf, u32 size, const char* fmt);

void LogOpenInit(LogRingState* hostState);
void LogInit();
void LogUpdateLevel();
void LogAbortCopyBegin();
void LogAbortCopyEnd();

} // namespace Mon
