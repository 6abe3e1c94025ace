// Part of the platform stand-in; see Platform.h. Faults in monitor code:
// a SIGSEGV or SIGBUS becomes the monitor's trap frame and goes to its
// monitor-exception dispatch; when the monitor handles it, the thread
// resumes with the frame's registers, otherwise the fault takes its normal
// course (the previous handler, the sanitizer's report, a core dump).
// The frame shows the fault as the processor reports it to CPL 0: the
// vector, the error code without the user-mode bit, CR2 for a page fault.
#pragma once

#include "Cpu.h"

namespace Plat {

// Installs the fault handler; later calls do nothing. SetPerVcpuGs and
// RaiseMonitorException install it too.
void InstallFaultHandler();

// Raises a processor exception in monitor code on the calling thread (a
// simulated instruction that faults). If the monitor does not handle it,
// the process stops with a report naming the exception.
void RaiseMonitorException(u32 vector, u32 errorCode);

} // namespace Plat
