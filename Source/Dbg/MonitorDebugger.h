// The monitor debugger's entry points beyond the exception path's (those
// are in Debugger.h).
#pragma once

#include "MonTypes.h"

namespace Mon {

struct GuestSwitchStack;

// The register block (664 bytes) of a VCPU stopped in the monitor
// debugger: the first 144 bytes from its trap frame, the rest zero.
void MonDbgVcpuReadRegisters(void* block, u32 vcpu);
// Enters the monitor debugger with the check reason when a stop is under
// way; the result of the entry, else 0.
u32 MonitorDebuggerJoinStop(GuestSwitchStack* frame);
u32 MonitorDebuggerEnterGuarded(GuestSwitchStack* frame, u32 reason);
// Hardware breakpoints are blocked on a VCPU outside VT-x and AMD-V.
void MonitorDebuggerVcpuBpBlockUpdate(u32 vcpu);

} // namespace Mon
