// Per-VCPU monitor records and the current-VCPU helpers.
#pragma once

#include "Core/Vcpu/VcpuStateTypes.h"

namespace Mon {

extern VCPU_EXEC_FLAGS VcpuExecFlags[MAX_VCPUS];

u32 GetVcpuRunState(u32 vcpu);

} // namespace Mon
