// The sampling profiler.
#pragma once

#include "MonTypes.h"
#include "Profiling/ProfilerState.h"

namespace Mon {

// Reads "vm.profiler" and prepares the profiler's tables (init).
void PrflInit();
// The buffer goes back to the host: no sample or time reaches it any more.
void PrflClose();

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

// After every AMD-V exit: the guest's CS, FS and GS into the segment cache,
// and the VCPU's next interrupt in monitor context is the guest's.
void PrflSvmReloadSegments(u32 vcpu);

// The context id of a key of a kind (kind << 14 | index), made on first
// use; PRFL_CTX_NONE when the table is full.
u16 PrflFindAndAllocCtxDescr(u16 kind, u64 key, u16 extra1, u16 extra2);
// The value m x 10^k (m = 1, 2, 3, 5) nearest to a measured rate; the
// smaller one on a tie.
u32 PrflApproxRate(u32 exact);

} // namespace Mon
