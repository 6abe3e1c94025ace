// Part of the platform stand-in; see Platform.h. Faults in monitor code
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL) as the processor reports them to CPL 0:
// the vector, the error code without the user-mode bit, CR2 for a page
// fault.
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
// Otherwise the fault becomes the monitor's trap frame and goes to its
// monitor-exception dispatch; when the monitor handles it, the thread
// resumes with the frame's registers, otherwise the fault takes its normal
// course (the previous handler, the sanitizer's report, a core dump).
#pragma once

#include "Cpu.h"

namespace Plat {

// Installs the fault handler; later calls do nothing. SetPerVcpuGs,
// RaiseMonitorException and LoadHostCallIdt install it too.
void InstallFaultHandler();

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

} // namespace Plat
