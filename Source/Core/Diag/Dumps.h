// Diagnostic dumps of the abort report and the problem report, and the
// saved guest contexts the host reads after an abort.
#pragma once

#include "Core/Diag/Backtrace.h"
#include "MonTypes.h"

namespace Mon {

struct ProblemReportSettings {
    u32 bGenerateMemDump;   // "kernel.generate_mem_dump"
};
extern ProblemReportSettings g_ProblemReport;

void ProblemReportInit();

// The monitor information of the reports: who the monitor is, how it runs
// and the parameters the open recorded; vtx and svm tell how the current
// VCPU runs.
void DumpMonitorInfo(u32 vtx, u32 svm);
// The monitor information, the monitor's trap-frame registers and the
// backtraces.
void DumpAbortState(u32 vtx, u32 svm);
// The abort-state lines alone (the problem report prints its own monitor
// information first).
void DumpAbortStateLines();
void DumpGuestState(u32 vcpu);
// valid = 0 when the other VCPUs may still be changing the devices.
void DumpDevicesState(u32 valid);

void SaveVcpuContextsOnAbort();

} // namespace Mon
