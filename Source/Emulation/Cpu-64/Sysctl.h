// SYSENTER, SYSEXIT, SYSCALL and SYSRET, and their fast paths.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"

namespace Mon {

// #UD for SYSENTER and SYSEXIT on an AMD processor in long mode; name is
// the instruction's for the log.
void SysctlRefuseInAmdLongMode(u32 vcpu, const char* name);

} // namespace Mon
