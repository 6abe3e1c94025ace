// The two debugger instances, one for the guest and one for the monitor.
// Provisional, least form: the instances, their break requests, per-VCPU
// enter flags and the entry hook; the debugger itself comes with its
// subsystem.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct Debugger {
    u32 bInitialized;
    u32 bBreakOnAbort;                  // guest debugger: "vm.debug.abort"
    volatile u64 uBreakMask;            // async event bits it breaks on
    volatile u32 uBreakRequest;         // non-zero: a break is requested
    volatile u32 auEnterFlag[MAX_VCPUS];   // 0 free, 1 taken
    // Monitor debugger: 1 once an interrupt broke into it on that VCPU,
    // until the debugger re-arms the break.
    volatile u32 auInterruptBreak[MAX_VCPUS];
    volatile u32 uEnterCount;
    u32 bBreakAtBoot;                   // guest debugger: break at the first pass of the run loop
};

extern Debugger GuestDebugger;
extern Debugger MonitorDebugger;

void GuestDebuggerInit();
void MonitorDebuggerInit();
// The monitor debugger's per-VCPU state (first entry of a VCPU).
void MonitorDebuggerVcpuInit(u32 vcpu);

// The VCPU enters the debugger and returns when it is continued; 0 at once
// when the instance is not initialised.
i32 DebuggerEnter(Debugger* dbg, u32 vcpu, u32 reason, void* context);
// Enters the debugger unless the VCPU is in it already (its enter flag).
void DebuggerEnterOnce(Debugger* dbg, u32 vcpu, u32 reason);
// Reason of an entry for a break the event word or a request asked for.
constexpr u32 DEBUGGER_REASON_EVENT = 1;

// Removes VCPU vcpu from the debugger (the VCPU stops executing).
void DebuggerVcpuRemove(Debugger* dbg, u32 vcpu);

struct GuestSwitchStack;

// The monitor debugger's share of monitor exceptions: non-zero when it took
// the #DB, the #BP, or the break that HostRet or an interrupt asked for.
u32 MonitorDebuggerHandleDBException(GuestSwitchStack* frame);
u32 MonitorDebuggerHandleBPException(GuestSwitchStack* frame);
u32 MonitorDebuggerHandleBreak(GuestSwitchStack* frame);
// Puts the monitor debugger's DR7 back into the processor after a VM exit.
void MonitorDebuggerDr7Load(u32 vcpu);

// Copy VCPU vcpu's exchange area aside and back around a break into the
// monitor debugger from the return to the host.
void DbgAppMessageSave(u32 vcpu);
void DbgAppMessageRestore(u32 vcpu);

// The debugger's trace: one line from a function and line, kept when the
// trace mask has a bit of flags.
void (DebuggerLog)(u32 flags, const char* function, u32 line, const char* fmt, ...);

} // namespace Mon

// Trace formats are string literals (see Runtime.h).
#define DebuggerLog(flags, function, line, fmt, ...) DebuggerLog(flags, function, line, "" fmt, ##__VA_ARGS__)
