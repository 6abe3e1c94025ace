// Processor-state instructions: their per-VCPU state.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"

namespace Mon {

// The page-access callback of the range MONITOR armed: a write there wakes
// the VCPU (its number is the registration's context) from MWAIT.
u32 MonitorPageWritten(u32 page, u32 offset, void* data, u32 length, u32 access, void* ownerData);

} // namespace Mon
