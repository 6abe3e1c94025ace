// Diagnostics: the abort path's entry and the log routines. A file that only
// stops the monitor on a failed check or writes log lines needs nothing more.
#pragma once

#include "AtomicOps.h"
#include "MonTypes.h"

namespace Mon {

MON_NORETURN void (AbortRaw)(const char* file, u32 line, const char* fmt, ...);

// Flags-and-level word: bits 0-27 are the message's level, which callers
// test against g_LogLevel themselves.
constexpr u32 LOG_NO_LINE_END = 0x10000000;
constexpr u32 LOG_NO_VCPU_PREFIX = 0x20000000;

// Effective log level: callers test it before logging a message of level > 0.
// Read without a lock while the one-second service timer may change it: a
// line logged or left out at the change is of no consequence.
extern i32 g_LogLevel;
inline bool LogLevelOn(i32 level) { return AtomicReadRelaxed(&g_LogLevel) >= level; }

i32 (OutputToLog)(u32 flags, const char* fmt, ...);
i32 (OutputToLogNoFlags)(const char* fmt, ...);
i32 OutputToLogArgs(u32 flags, const char* fmt, va_list args);
void (OutputToLogWithTime)(u32 flags, const char* fmt, ...);

} // namespace Mon

// Abort messages are string literals (see Runtime.h); (AbortRaw)(file, line,
// nullptr) aborts without a message.
#define AbortRaw(file, line, fmt, ...) AbortRaw(file, line, "" fmt, ##__VA_ARGS__)

// Abort sites. A source file names itself once, after its includes, with the
// name its abort reports and lock sites print:
//     #define MON_SOURCE_FILE "Core\\PhysicalMem"
// MON_ABORT reports the site's own line; MON_ABORT_AT a fixed line number the
// report keeps whatever the code around it becomes. A check that reports
// another module's file (or one in a header) calls AbortRaw itself.
#define MON_ABORT(fmt, ...) AbortRaw(MON_SOURCE_FILE, __LINE__, fmt, ##__VA_ARGS__)
#define MON_ABORT_AT(line, fmt, ...) AbortRaw(MON_SOURCE_FILE, line, fmt, ##__VA_ARGS__)

// Log formats are string literals (see Runtime.h).
#define OutputToLog(flags, fmt, ...) OutputToLog(flags, "" fmt, ##__VA_ARGS__)
#define OutputToLogNoFlags(fmt, ...) OutputToLogNoFlags("" fmt, ##__VA_ARGS__)
#define OutputToLogWithTime(flags, fmt, ...) OutputToLogWithTime(flags, "" fmt, ##__VA_ARGS__)
