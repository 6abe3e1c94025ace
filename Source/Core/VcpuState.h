// Per-VCPU monitor records and the current-VCPU helpers.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "Core/MonStateShare.h"
#include "Emulation/Cpu-64/DescrTab.h"
#include "Core/Mtrr.h"
#include "Core/VcpuStateTypes.h"

namespace Mon {

extern VCPU_EXEC_FLAGS VcpuExecFlags[MAX_VCPUS];

u32 GetVcpuRunState(u32 vcpu);

} // namespace Mon
