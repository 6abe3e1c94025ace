// Monitor open (host-call command 1) and the open request the host hands
// over in the request block.
#pragma once

#include "Core/MonitorOpenState.h"

namespace Mon {

u32 HpcMonitorOpen();
// The open's configuration steps on their own, from a MonitorConfig.
void ReadMonitorParams(const MonitorConfig* config);
// Identifies the host processor and checks it; 0 or -1.
i32 InitCpuFeaturesAndParams();

} // namespace Mon
