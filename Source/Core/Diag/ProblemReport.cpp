#include "Core/Diag/ProblemReport.h"
#include "Core/MonitorState.h"

namespace Mon {

// Least form: checks the VCPU; the context area and the register copy come
// with the problem report.
void SaveVcpuContext(u32 vcpu)
{
    if (vcpu >= MonState.SmpData.uVcpuCount)
        OutputToLog(0, "SaveVcpuContext: failed. Invalid vcpu number");
}

// Least forms: the report and its context area come with the problem report.
void ProblemReportFromInterrupt() {}
void SaveVcpuContextsForReport() {}

} // namespace Mon
