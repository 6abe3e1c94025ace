// Inter-VCPU signals: one VCPU makes every other running VCPU save its
// context and stop or wait, with a bounded wait for their answers; and the
// pause rendezvous' record of paused VCPUs.
#pragma once

#include "Core/Vcpu/InterVcpuSignalState.h"

namespace Mon {

// 0 when every other running VCPU acknowledged, 1 when some did not.
u32 InterVcpuSignalAll(u32 code);
// The receiving side, for a VCPU that finds MON_WORK_VCPU_SIGNAL set.
void InterVcpuSignalProcess();

} // namespace Mon
