// The monitor's own linear address space.
#pragma once

#include "MonTypes.h"

namespace Mon {

// At open: lays out the monitor's linear space from the placement the open
// kept in MonState.Param; 0, or -1 when the layout does not fit.
i32 InitMonitorStructure();

} // namespace Mon
