// Emulated data breakpoints: guest breakpoints on data that the monitor's
// own accesses to guest memory can hit.
#pragma once

#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/DataBpState.h"

namespace Mon {

// Rebuild the records of the current VCPU from its DR7 and DR0-DR3
// (breakpoints inside the monitor's zones are not native), and load the
// native ones into the processor. Neither changes anything while a
// debugger is attached.
void DataBpUpdate();
void DataBpLoadNative();
// After a task switch cleared the guest's local enables: drops what was
// enabled only locally.
void Dr7ClearLocalEnables();

// Accesses the emulator makes on the guest's behalf, which the processor's
// own debug registers never see. kind 0 read, 1 write.
// Requests #DB for every native breakpoint the access hits.
void CheckDataBreakpoints(u64 linear, u32 kind, u32 size);
// How many of length bytes a block access may move before it reaches a
// breakpoint.
u32 DataBpClampLength(u64 linear, u32 kind, u32 length);

} // namespace Mon
