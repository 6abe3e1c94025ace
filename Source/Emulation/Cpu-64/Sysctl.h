// SYSENTER, SYSEXIT, SYSCALL and SYSRET, and their fast paths.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The flat model descriptors of the four instructions (first start).
void InitSysctlDescriptors();
// Fills the fast system-call handler table (first start).
void FastSysctlInit();

} // namespace Mon
