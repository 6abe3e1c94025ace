// The tagged guest-TLB flushes of VT-x (VPID, or the EPT context of a VCPU
// on EPT) and the one table of EPT hooks and flushes that EptStartup
// installs.
#include "Core/Hvt/Vtx/Vtx.h"
#include "Diag.h"
#include "Core/Hvt/Ept.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuState.h"

namespace Mon {

const VTX_NESTED_PAGING_OPS VtxNestedPagingOps = {
    {EptPageProtectionChanged, EptPageDropped, EptCollectDirtyBits, EptDropLargePage, EptFlushAll},
    {VtxFlushVpid, VtxFlushVpidPage},
};

namespace {

u16 CurrentVpid(u32 vcpu) { return (u16)((u32)MonState.Param.uVpidParam * 32 + vcpu); }

// The widest INVVPID the processor offers, from the narrowest asked for.
void Invvpid(bool address, u16 vpid, u64 linear)
{
    const u64 cap = g_Vtx.uEptVpidCap;
    if (address && (cap & VMX_CAP_INVVPID_ADDRESS))
        HwInvvpid(VMX_INVVPID_ADDRESS, vpid, linear);
    else if (cap & VMX_CAP_INVVPID_SINGLE_CONTEXT)
        HwInvvpid(VMX_INV_SINGLE_CONTEXT, vpid, 0);
    else if (cap & VMX_CAP_INVVPID_ALL_CONTEXT)
        HwInvvpid(VMX_INV_ALL_CONTEXT, 0, 0);
    else
        OutputToLog(0, "No suitable INVVPID instruction supported on this CPU!!");
}

} // namespace

void VtxFlushVpid()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT) {
        EptInvalidate();
        return;
    }
    if (VtxIsVmxOnThisCpu())
        Invvpid(false, CurrentVpid(vcpu), 0);
}

void VtxFlushVpidPage(u64 linear)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (VtxIsVmxOnThisCpu())
        Invvpid(true, CurrentVpid(vcpu), linear);
}

} // namespace Mon
