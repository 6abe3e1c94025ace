#include "Core/MonitorMisc.h"
#include "Core/MonitorState.h"
#include "AtomicOps.h"

namespace Mon {

// Least form: only the INIT request is consumed; the register reset comes
// with the register access tables and the interrupt controllers.
void VcpuInitReset(u32 vcpu)
{
    AtomicAnd32(&MonState.System.Vcpu[vcpu].uReqFlags, ~VCPU_REQ_INIT);
}

// Least form: no interrupt controller exists yet to hold a vector.
i32 PeekPendingInterrupt(u32) { return -1; }

} // namespace Mon
