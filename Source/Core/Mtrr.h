// The VCPUs' emulated MTRRs.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Programs a free variable-range MTRR of the VCPU for the guest memory.
void MtrrAddRange(u32 vcpu);

// The variable-range MTRRs the emulated MTRRs offer the guest.
constexpr u8 MTRR_VAR_COUNT = 8;

} // namespace Mon
