/*
 * Hands the VCPU to the host through g_HostSwitchEntry and marks in the shared record where it
 * runs.
 */
#include "Core/HostRet.h"
#include "Core/MonIpi.h"
#include "Core/MonitorState.h"
#include "Core/VcpuState.h"
#include "AtomicOps.h"

namespace Mon {

HostSwitchEntryFn g_HostSwitchEntry;

void HostRet(u32 reason)
{
    u32 vcpu = GetCurrentVcpuNumber();
    HypmonData* h = MonState.pHypmonData;
    if (h)
        AtomicWrite32(&h->Vcpu[vcpu].uRunState, VCPU_RUN_AT_HOST);
    if (g_HostSwitchEntry)
        g_HostSwitchEntry(vcpu, reason);
    if (h) {
        AtomicWrite32(&h->Vcpu[vcpu].uRunState, VCPU_RUN_IN_MONITOR);
        // IPI kinds left pending during the host stay are processed before returning.
        if (AtomicRead32(&h->Vcpu[vcpu].uPendingIpiKinds))
            ProcessMonIPIOnSwitch(0);
    }
}

} // namespace Mon
