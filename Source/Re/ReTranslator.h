// The release of the guest code translator's state.
#pragma once

#include "MonTypes.h"
#include "Re/Re.h"

namespace Mon {

// Releases all translator state (a DPC routine).
void ReFlushAllDpc(u64 argument);
// The translator's idle timer.
void CneTimerCallback(u64 argument);

} // namespace Mon
