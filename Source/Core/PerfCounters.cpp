// Least form: the counter storage comes with the statistics subsystem.
#include "Core/PerfCounters.h"

namespace Mon {

u32 PerfCountersInit() { return 1; }

} // namespace Mon
