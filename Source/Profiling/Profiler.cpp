#include "Profiling/Profiler.h"

namespace Mon {

// Least form: the profiler keeps no tables and no time yet.
void PrflInit() {}
void PrflTimeAccount(u64) {}
void PrflTimeStart(u64) {}
void PrflSampleOnInterrupt(u32, u32, const GuestSwitchStack*) {}
void PrflSampleOnVmExit(u32, u32) {}

} // namespace Mon
