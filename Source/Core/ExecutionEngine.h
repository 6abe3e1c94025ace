// VCPU entry, the run loop and the world switch.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Core/VcpuState.h"

namespace Mon {

// A VCPU's first entry into the monitor: its run state, the host MSRs, the
// monitor-side first start on VCPU 0, its place in the running mask.
void FirstStartInit();
// Restarts the current VCPU's run loop on a fresh stack; never returns.
MON_NORETURN void JumpToPrepareStartGuest();

// Unless an NMI is being handled: emulate the current instruction and
// restart the run loop (no return).
void RestartRunLoop(u32 vcpu);
// The same when the guest's IF is set; otherwise notes that an interrupt
// waits for IF and returns.
void RestartRunLoopOnIf(u32 vcpu);

// After a trap out of directly executed guest code: RSP, RIP and RFLAGS
// from the VCPU's trap frame into the guest state.
void SaveGuestFrameToRegs(u32 vcpu);
// Copies changed guest segments into the VCPU's monitor GDT and frame.
void SyncGuestSegsToMonGdt();

// Tells an outer hypervisor of the monitor's own kind that the VCPU enters
// guest code (state 4) or leaves it (2).
void NotifyOuterHvState(u32 state);

extern "C" {
// Stores RFLAGS, the general registers, the caller's stack pointer and the
// return address into ctx and marks it saved, so that the host sees where
// the monitor stopped.
void WorldSwitchSaveContext(WorldSwitchCtx* ctx);
// Called by VcpuStartEntry: the first start, then the run loop.
MON_NORETURN void FirstStartEntry();
}

} // namespace Mon
