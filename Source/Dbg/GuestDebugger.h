// The guest debugger's hooks on the emulation path.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Enters the debugger when the VCPU's RIP is on a breakpoint.
void GuestDebuggerCheckBpFast(u32 vcpu);
// Nonzero when a single-step completion is pending for the VCPU.
u32 GuestDebuggerSsPendingGet(u32 vcpu);
void GuestDebuggerHandleSS_(u32 vcpu);
// 1 when the debugger is stepping the VCPU and holds back the event.
u32 GuestDebuggerSsHoldEvent(u32 vcpu);
void GuestDebuggerSsPendingSet(u32 vcpu);
// The debugger's per-VCPU state (first entry of a VCPU).
void GuestDebuggerVcpuInit(u32 vcpu);
// Non-zero while the debugger wants to hear of mode changes; it is then
// told with the mode-check requests that caused one.
u32 GuestDebuggerModeChangeFlags();
void GuestDebuggerCheckModeInternal(u32 vcpu, u32 request);
// The debugger's debug-register state into the processor before a guest
// entry (VcpuExecFlags has the debugger's DR bit).
void GuestDebuggerDrStateApply(u32 vcpu);

} // namespace Mon
