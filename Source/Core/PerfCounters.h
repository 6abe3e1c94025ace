// The monitor's performance counters.
#pragma once

#include "MonTypes.h"
#include "PerfCount/PerfLib/PerfCounter.h"

namespace Mon {

// Registers the monitor's own counters (first start); non-zero on success.
u32 PerfCountersInit();

// Counters of guest memory: pages on the working-set lists, pages put on
// and taken off them, and the host's monitor pages and limit.
extern PerfCounter* g_pPerfWsPages;
extern PerfCounter* g_pPerfWsPagein;
extern PerfCounter* g_pPerfWsPageout;
extern PerfCounter* g_pPerfPpUsedVmm;
extern PerfCounter* g_pPerfPpUsedVmmLimit;

} // namespace Mon
