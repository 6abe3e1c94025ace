// Logging: one printf-style routine into the log ring shared with the host.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 LOG_NO_LINE_END = 0x10000000;
constexpr u32 LOG_NO_VCPU_PREFIX = 0x20000000;

struct LogRingState;

// Effective log level: callers test it before logging a message of level > 0.
extern i32 g_LogLevel;
inline bool LogLevelOn(i32 level) { return g_LogLevel >= level; }

i32 OutputToLog(u32 flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
i32 OutputToLogNoFlags(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
i32 OutputToLogArgs(u32 flags, const char* fmt, va_list args);
void OutputToLogWithTime(u32 flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void LogOpenInit(LogRingState* hostState);
void LogInit();
void LogUpdateLevel();
void LogAbortCopyBegin();
void LogAbortCopyEnd();

} // namespace Mon
