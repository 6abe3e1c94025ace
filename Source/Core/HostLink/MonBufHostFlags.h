// Registry entry flags that the host sets for the monitor to read, beside
// the monitor's own (MonitorBuffersState.h).
#pragma once

#include "MonTypes.h"

namespace Mon {

// The pages the host gave the buffer hold zeros: the first user that
// writes them may skip clearing them, and takes the flag away.
constexpr u32 MONBUF_HOST_ZEROED = 0x40000000;

} // namespace Mon
