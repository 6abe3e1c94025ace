#include "Core/Vcpu/VcpuState.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/HostRetState.h"
#include "AtomicOps.h"

namespace Mon {

VCPU_EXEC_FLAGS VcpuExecFlags[MAX_VCPUS];

u32 GetVcpuRunState(u32 vcpu)
{
    HypmonData* h = MonState.pHypmonData;
    if (h == nullptr || vcpu >= MAX_VCPUS)
        return VCPU_RUN_IN_MONITOR; // before init nobody is at the host
    return AtomicRead32(&h->Vcpu[vcpu].uRunState);
}

} // namespace Mon
