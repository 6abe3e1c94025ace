// SYSENTER, SYSEXIT, SYSCALL and SYSRET, and their fast paths.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The flat model descriptors of the four instructions (first start).
void InitSysctlDescriptors();
// #UD for SYSENTER and SYSEXIT on an AMD processor in long mode; name is
// the instruction's for the log.
void SysctlRefuseInAmdLongMode(u32 vcpu, const char* name);
// Fills the fast system-call handler table (first start).
void FastSysctlInit();

} // namespace Mon
