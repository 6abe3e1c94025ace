// The abort path: the end of every failed consistency check.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The formatted message of the most recent AbortRaw.
extern char g_AbortMessage[256];

MON_NORETURN void AbortRaw(const char* file, u32 line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace Mon
