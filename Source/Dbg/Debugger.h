// The debugger instances: one for the guest, one for the monitor itself.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Least form of a debugger instance: the break requests others read.
struct Debugger {
    volatile u64 uBreakMask;     // bits of the async event word the debugger breaks on
    volatile u32 uBreakRequest;  // non-zero: a break is requested
};

extern Debugger GuestDebugger;
extern Debugger MonitorDebugger;

// Removes VCPU vcpu from the debugger (the VCPU stops executing).
void DebuggerVcpuRemove(Debugger* dbg, u32 vcpu);

// Copy VCPU vcpu's exchange area aside and back around a break into the
// monitor debugger from the return to the host.
void DbgAppMessageSave(u32 vcpu);
void DbgAppMessageRestore(u32 vcpu);

} // namespace Mon
