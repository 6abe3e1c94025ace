// Processor-state instructions: their per-VCPU state.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The guest's XCR0 and the XCR0 bits it may set (x87 and SSE with XSAVE,
// AVX as well when the host has it), at VCPU reset.
void XcrStateInit(u32 vcpu);

} // namespace Mon
