// Problem reports and the saved guest contexts the host reads.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Copies VCPU vcpu's guest registers into its record of the shared
// VCPU-context area.
void SaveVcpuContext(u32 vcpu);

} // namespace Mon
