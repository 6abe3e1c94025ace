// Diagnostic dumps of the abort report and the problem report, the monitor
// backtrace, and the saved guest contexts the host reads after an abort.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ProblemReportSettings {
    u32 bGenerateMemDump;   // "kernel.generate_mem_dump"
};
extern ProblemReportSettings g_ProblemReport;

void ProblemReportInit();

// The monitor information of the reports: the host processor and the
// parameters the open recorded.
void DumpMonitorInfo(u32 vtx, u32 svm);
void DumpAbortState(u32 vtx, u32 svm);
void DumpGuestState(u32 vcpu);
// valid = 0 when the other VCPUs may still be changing the devices.
void DumpDevicesState(u32 valid);

void MonBacktraceCollect();
void MonBacktracePrint();

void SaveVcpuContextsOnAbort();

} // namespace Mon
