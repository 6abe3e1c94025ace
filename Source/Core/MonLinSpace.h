// The monitor's linear address space.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Layout of the monitor's linear space, made at open.
struct MonLayoutRecord {
    u64 uFramesBase;    // start of the per-VCPU frames: 8 KB per VCPU
};

extern MonLayoutRecord MonLayout;

// At open: lays out the monitor's linear space from the placement the open
// kept in MonState.Param; 0, or -1 when the layout does not fit.
i32 InitMonitorStructure();

} // namespace Mon
