// The abort path: the end of every failed consistency check.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The formatted message of the most recent AbortRaw.
extern char g_AbortMessage[256];
// Set by the first AbortRaw, which alone writes the abort report; never
// cleared.
extern volatile u32 g_uFirstAborter;

MON_NORETURN void (AbortRaw)(const char* file, u32 line, const char* fmt, ...);

} // namespace Mon

// Abort messages are string literals (see Runtime.h); (AbortRaw)(file, line,
// nullptr) aborts without a message.
#define AbortRaw(file, line, fmt, ...) AbortRaw(file, line, "" fmt, ##__VA_ARGS__)
