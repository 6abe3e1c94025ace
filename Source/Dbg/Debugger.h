// The two debugger instances, one for the guest and one for the monitor.
// Provisional, least form: the instances, their per-VCPU enter flags and
// the entry hook; the debugger itself comes with its subsystem.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct Debugger {
    u32 bInitialized;
    u32 bBreakOnAbort;                  // guest debugger: "vm.debug.abort"
    u64 uBreakMask;                     // async event bits it breaks on
    volatile u32 uBreakRequest;
    volatile u32 auEnterFlag[MAX_VCPUS];   // 0 free, 1 taken
    volatile u32 uEnterCount;
};

extern Debugger GuestDebugger;
extern Debugger MonitorDebugger;

void GuestDebuggerInit();
void MonitorDebuggerInit();

// The VCPU enters the debugger and returns when it is continued; 0 at once
// when the instance is not initialised.
i32 DebuggerEnter(Debugger* dbg, u32 vcpu, u32 reason, void* context);

} // namespace Mon
