// The monitor's performance counters.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Registers the monitor's own counters (first start); non-zero on success.
u32 PerfCountersInit();

} // namespace Mon
