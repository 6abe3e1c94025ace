// The log ring shared with the host and the log module's state; the
// routines that write a line are in Include/Diag.h.
#pragma once

#include "Core/Diag/LogState.h"

namespace Mon {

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
