// Provisional log routines; the log ring replaces this file.
#include "Core/Log.h"

namespace Mon {

// Accepts log calls and drops them: the writers returning a count go through OutputToLogArgs,
// which formats nothing and returns 0, and the remaining routines have empty bodies.
i32 g_LogLevel;

i32 OutputToLogArgs(u32, const char*, va_list) { return 0; }
i32 OutputToLog(u32 flags, const char* fmt, ...) { va_list a; va_start(a, fmt); i32 r = OutputToLogArgs(flags, fmt, a); va_end(a); return r; }
i32 OutputToLogNoFlags(const char* fmt, ...) { va_list a; va_start(a, fmt); i32 r = OutputToLogArgs(0, fmt, a); va_end(a); return r; }
void OutputToLogWithTime(u32, const char*, ...) {}
void LogOpenInit(LogRingState*) {}
void LogInit() {}
void LogUpdateLevel() {}
void LogAbortCopyBegin() {}
void LogAbortCopyEnd() {}

} // namespace Mon
