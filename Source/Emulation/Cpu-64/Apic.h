// The local APIC of each VCPU.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Starts an application processor that received a STARTUP IPI; returns the
// previous IPI state word.
u32 APICStartupVcpu(u32 vcpu);

} // namespace Mon
