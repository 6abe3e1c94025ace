// The abort path: the end of every failed consistency check.
#pragma once

#include "MonTypes.h"
#include "Core/Diag/Diag.h"

namespace Mon {

// The formatted message of the most recent AbortRaw.
extern char g_AbortMessage[256];
// Set by the first AbortRaw, which alone writes the abort report; never
// cleared.
extern volatile u32 g_uFirstAborter;

} // namespace Mon
