// CPUID emulation.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Chooses the CPUID handler and the guest's brand string (first start).
void CpuidInit();

} // namespace Mon
