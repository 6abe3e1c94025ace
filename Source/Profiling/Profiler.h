// The sampling profiler.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Reads "vm.profiler" and prepares the profiler's tables (init).
void PrflInit();

// Account the monitor time up to tsc before a stay at the host, and start
// timing again at tsc after it.
void PrflTimeAccount(u64 tsc);
void PrflTimeStart(u64 tsc);

struct GuestSwitchStack;
// A sample at an interrupt; monitorCode is 1 when monitor code was
// interrupted.
void PrflSampleOnInterrupt(u32 vcpu, u32 monitorCode, const GuestSwitchStack* frame);
// A sample at a VT-x external-interrupt exit.
void PrflSampleOnVmExit(u32 vcpu, u32 vector);

} // namespace Mon
