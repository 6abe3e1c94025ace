#include "Emulation/Cpu-64/Apic.h"
#include "Core/MonitorState.h"
#include "AtomicOps.h"

namespace Mon {

// Least form: consumes the STARTUP request; the start at the vector comes
// with the local APIC.
u32 APICStartupVcpu(u32 vcpu)
{
    AtomicAnd32(&MonState.System.Vcpu[vcpu].uReqFlags, ~VCPU_REQ_STARTUP);
    return 0;
}

} // namespace Mon
