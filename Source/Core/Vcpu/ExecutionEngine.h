// VCPU entry, the run loop and the world switch.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/VcpuState.h"

namespace Mon {

// Results of PrepareStartGuest and FastRestartInstr: how the entry paths
// continue (GuestEntryTable).
enum GuestEntryResult : u32 {
    ENTRY_POP_SEGMENTS = 1,     // enter guest code popping GS, FS, DS, ES from the frame
    ENTRY_SEGMENTS_LOADED = 2,  // enter with the segment registers already loaded
    ENTRY_RUN_AGAIN = 3,        // run PrepareStartGuest again
};

// Reasons for which the run loop emulates the current instruction.
enum RunLoopEmulateReason : u32 {
    EMULATE_REASON_EMULATE_ONLY = 0x6,
    EMULATE_REASON_SINGLE_STEP = 0x7,
    EMULATE_REASON_CS_NOT_REVERSIBLE = 0xD,
    EMULATE_REASON_SS_NOT_REVERSIBLE = 0xE,
    EMULATE_REASON_SECONDARY_VCPU = 0x5B,
    EMULATE_REASON_NO_TRANSLATION = 0x2BE,
    EMULATE_REASON_SS_HITS_MONITOR = 0x2BF,
};

// The run loop's restart context of the current VCPU and the monitor frame
// chain head to save in it (for the entry paths).
struct RunLoopRestartRef {
    MonJmpCtx* pCtx;
    u64 uChainHead;
};

// Called by the entry paths (EntryExit.S).
extern "C" {
// A VCPU's first entry into the monitor: its run state, the host MSRs, the
// reset state, the monitor-side first start on VCPU 0, its place in the
// running mask.
void FirstStartInit();
// One pass of the run loop and more until the guest can be entered; an
// ENTRY_* result.
u32 PrepareStartGuest();
// The entry stage alone, for exit handlers that resume the guest without a
// full pass.
u32 FastRestartInstr();
RunLoopRestartRef RunLoopRestartPoint();
// Stores RFLAGS, the general registers, the caller's stack pointer and the
// return address into ctx and marks it saved, so that the host sees where
// the monitor stopped.
void WorldSwitchSaveContext(WorldSwitchCtx* ctx);
}
// Steps of translated code for the linear instruction pointer: 1 when
// translated code is prepared, 0 when an instruction was emulated instead.
u32 ReStartTranslated(u64 linearRip);
// Before a pass runs guest code: a guest RIP beyond the CS limit raises
// #GP(0) in the guest (no return); one at the limit passes.
void CheckRipAgainstCsLimit(u32 vcpu);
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
// The frame from the guest state before guest code resumes: RSP, RIP,
// RFLAGS with the compressed IOPL, and the control registers for the host.
void LoadGuestFrameFromRegs(u32 vcpu);
// Copies changed guest segments into the VCPU's monitor GDT and frame.
void SyncGuestSegsToMonGdt();
// Loads the guest's native segment registers from the frame.
void LoadGuestNativeSegments();

// The ring guest code runs at: 3 under "kernel.re.ringcomp", else the
// guest CPL raised to at least 1.
u32 GetCompressedRing(u32 vcpu);
// The monitor GDT the VCPU runs on now.
u64* CurrentMonGdt(u32 vcpu);

// Tells an outer hypervisor of the monitor's own kind that the VCPU enters
// guest code (state 4) or leaves it (2).
void NotifyOuterHvState(u32 state);
// 0 when the tools-gate marker check is off or the guest GDT starts with
// the marker descriptor, else 1.
u32 ToolsGateCheckGdtMark();
// The descriptor that marks the monitor's GDT for an outer hypervisor and
// a guest's GDT for the tools gate.
constexpr u64 TOOLS_GATE_MARKER_DESCR = 0x00CF9A5F4D56FFFFull;

// Event-trace formatter of each direct entry.
void VmLaunchTraceFormat(u64 result, u64 rip);

} // namespace Mon
