// The VCPUs' emulated MTRRs.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Programs a free variable-range MTRR of the VCPU for the guest memory.
void MtrrAddRange(u32 vcpu);

} // namespace Mon
