// Diagnostics: the abort path's entry. A file that only stops the monitor
// on a failed check needs nothing more.
#pragma once

#include "MonTypes.h"

namespace Mon {

MON_NORETURN void (AbortRaw)(const char* file, u32 line, const char* fmt, ...);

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
