// The guest debugger's back end and the hooks the execution paths call.
#pragma once

#include "AtomicOps.h"
#include "MonTypes.h"

namespace Mon {

// Enters the debugger when the VCPU's RIP is on an execute breakpoint.
u32 GuestDebuggerCheckBpFast(u32 vcpu);
// A #BP (slot -1, hardware 0) or a debug-register hit of the guest.
u32 GuestDebuggerHandleBP_(u32 vcpu, i32 slot, u32 hardware);
// Non-zero when a single-step completion is pending for the VCPU.
u32 GuestDebuggerSsPendingGet(u32 vcpu);
u32 GuestDebuggerHandleSS_(u32 vcpu);
// 1 when the debugger is stepping the VCPU and holds back the event.
u32 GuestDebuggerSsHoldEvent(u32 vcpu);
void GuestDebuggerSsPendingSet(u32 vcpu);
// Non-zero while the debugger wants to hear of mode changes; it is then
// told with the mode-check requests that caused one.
u32 GuestDebuggerModeChangeFlags();
u32 GuestDebuggerCheckModeInternal(u32 vcpu, u32 request);
// The debugger's debug-register state into the processor before a guest
// entry (VcpuExecFlags has the debugger's DR bit).
void GuestDebuggerDrStateApply(u32 vcpu);
// A #DB exit with these DR6 bits: 1 when they are the debugger's
// breakpoints and it was entered, 0 when the guest's exception is left.
u32 GuestDebuggerDrHits(u32 vcpu, u64 dr6);
// Data breakpoints on the accesses the monitor emulates: non-zero while a
// VCPU's debugger state arms one; an access is noted, and the debugger is
// entered for it once the instruction is done (DataHitsEnter). In line:
// every emulated memory access asks.
extern volatile u32 g_GuestDbgDataWatchMask;   // the VCPUs whose DR state arms one
inline u32 GuestDebuggerWatchesData() { return AtomicReadRelaxed(&g_GuestDbgDataWatchMask); }
void GuestDebuggerDataAccess(u32 vcpu, u64 linear, u32 write, u32 size);
void GuestDebuggerDataHitsEnter(u32 vcpu);
// 1 when an execute breakpoint is at the address (translated blocks end there).
u32 GuestDebuggerBpSwAt(u64 linear);
// The run loop's check entry on every pass, and the boot and abort breaks.
void GuestDebuggerCheck(u32 vcpu);
void GuestDebuggerBootBreak(u32 vcpu);
void GuestDebuggerAbortBreak(u32 vcpu);
// A run-loop pass: a change of the VCPU's code width that no exit saw
// (a far jump into 64-bit code) is a mode check while attached.
void GuestDebuggerWidthCheck(u32 vcpu);
u32 GuestDbgExcBitmapDBSet(u32 vcpu);
u32 GuestDbgExcBitmapDBUnset(u32 vcpu);
// The register block of the calling VCPU (664 bytes); 4 for a bad VCPU.
i32 GuestDbgVcpuReadRegisters(void* block, u32 vcpu);

} // namespace Mon
