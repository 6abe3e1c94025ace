// Processor-state instructions: their per-VCPU state.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The guest's XCR0 and the XCR0 bits it may set (x87 and SSE with XSAVE,
// AVX as well when the host has it), at VCPU reset.
void XcrStateInit(u32 vcpu);

// The page-access callback of the range MONITOR armed: a write there wakes
// the VCPU (its number is the registration's context) from MWAIT.
u32 MonitorPageWritten(u32 page, u32 offset, void* data, u32 length, u32 access, void* ownerData);

} // namespace Mon
