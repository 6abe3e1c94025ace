// Part of the platform stand-in; see Platform.h. Faults in monitor code
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and traps (SIGTRAP: INT3, and the
// single step of TF with DR6.BS set) as the processor reports them to
// CPL 0: the vector, the error code without the user-mode bit, CR2 for a
// page fault.
//
// While a host-call IDT is loaded on the thread, the fault is delivered
// through that table as the processor delivers an exception in 64-bit mode:
// the gate's stack (IST) or the current one, aligned to 16 bytes, receives
// SS, RSP, RFLAGS, CS, RIP and, for the vectors that have one, the error
// code; the thread continues at the gate's handler with the simulated
// interrupt flag clear. A gate that is missing raises #NP (#GP beyond the
// limit) and, where the processor would, a double fault; a double fault
// that cannot be delivered stops the process.
//
// Otherwise, on a thread that runs as a VCPU (per-VCPU GS loaded) or for
// an exception raised with RaiseMonitorException, the fault becomes the
// monitor's trap frame and goes to its monitor-exception dispatch, as the
// monitor IDT's interrupt gates would deliver it; when the dispatch
// returns, the thread resumes with the frame's registers and interrupt
// flag (an abort does not return). On any other thread the fault takes its
// normal course (the previous handler, the sanitizer's report, a core
// dump).
//
// Exceptions and interrupts of guest code, and interrupts of monitor code,
// reach the monitor as synthetic trap frames: a test (or the guest
// processor) builds the frame the monitor IDT's stub and common entry
// would build and hands it over as the gate would.
#pragma once

#include "Cpu.h"

namespace Mon {
struct GuestSwitchStack;
}

namespace Plat {

// Installs the fault handler; later calls do nothing. SetPerVcpuGs,
// RaiseMonitorException and LoadHostCallIdt install it too.
void InstallFaultHandler();

// Writes bytes into monitor code (the monitor debugger's INT3 and the byte
// it replaced), as the processor writes with CR0.WP clear.
void CodeWrite(void* code, const void* bytes, u32 size);

// Raises a processor exception in monitor code on the calling thread (a
// simulated instruction that faults). If the monitor does not handle it,
// the process stops with a report naming the exception.
void RaiseMonitorException(u32 vector, u32 errorCode);

// The host driver's host-call IDT on the calling thread: loaded into the
// IDTR for the time of a host call, then the previous IDTR comes back.
void LoadHostCallIdt(const TableReg& idtr);
void UnloadHostCallIdt();

// Stack top for gates with IST index ist (1 to 7), as the task state holds it.
void SetInterruptStack(u32 ist, u64 top);

// --- synthetic trap frames -------------------------------------------------------

// The context an exception or interrupt interrupts.
struct TrapContext {
    u64 rip = 0;
    u64 rsp = 0;
    u64 rbp = 0;
    u64 rflags = 0x202;
    u16 cs = 0, ss = 0, ds = 0, es = 0, fs = 0, gs = 0;
};

// The trap frame the monitor IDT's stub for `vector` and its common entry
// build: RIP also in uSavedEip, the stub's flags word, and the error code
// for the vectors the processor pushes one for (0 for the others).
void MakeTrapFrame(Mon::GuestSwitchStack* frame, u32 vector, u32 errorCode, const TrapContext& ctx);

// Hands an exception frame to the monitor as its common exception entry
// does: a frame of monitor code (CS 0xFF60) goes to the monitor-exception
// dispatch and 0 is returned; any other is an exit of guest code, whose
// frame the entry code has built in the calling VCPU's trap frame (the
// fixed place at the top of its monitor stack, where the caller builds it
// too), and goes to the guest-exception dispatch, whose resume code is
// returned. The calling thread's interrupt flag is as before afterwards.
u32 DispatchTrapFrame(Mon::GuestSwitchStack* frame);
// The same through the interrupt entry: ProcessInterrupt's resume code.
u32 DispatchInterruptFrame(Mon::GuestSwitchStack* frame);

// An interrupt handler (SetInterruptHandler) for VCPU threads: a vector
// posted to the thread interrupts the monitor code it runs and reaches the
// monitor's interrupt dispatch.
void MonitorInterruptHandler(u8 vector);

} // namespace Plat
