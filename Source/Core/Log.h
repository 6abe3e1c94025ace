// Logging: one printf-style routine into the log ring shared with the host.
#pragma once

#include "MonTypes.h"
#include "Core/ByteRing.h"

namespace Mon {

// Flags-and-level word: bits 0-27 are the message's level, which callers
// test against g_LogLevel themselves.
constexpr u32 LOG_NO_LINE_END = 0x10000000;
constexpr u32 LOG_NO_VCPU_PREFIX = 0x20000000;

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

// Effective log level: callers test it before logging a message of level > 0.
extern i32 g_LogLevel;
inline bool LogLevelOn(i32 level) { return g_LogLevel >= level; }

i32 OutputToLog(u32 flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
i32 OutputToLogNoFlags(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
i32 OutputToLogArgs(u32 flags, const char* fmt, va_list args);
void OutputToLogWithTime(u32 flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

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
