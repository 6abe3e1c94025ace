// Problem reports and the saved guest contexts the host reads.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Copies VCPU vcpu's guest registers into its record of the shared
// VCPU-context area.
void SaveVcpuContext(u32 vcpu);

// The host's requests carried in the asynchronous event word (bits 27 and
// 29): a problem report, and the guest contexts saved for one.
void ProblemReportFromInterrupt();
void SaveVcpuContextsForReport();

} // namespace Mon
