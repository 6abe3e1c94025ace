#include "Core/Vtx.h"
#include "Core/Diag.h"
#include "Core/MonitorState.h"
#include "Core/SystemFlags.h"
#include "Core/VcpuState.h"
#include "Hw.h"
#include "Vanderpool/Vmcs.h"

#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

u32 VtxGetSegAccessRights(const DESCRIPTOR_INFO* d)
{
    u32 ar = (u32)(d->Descr64[0] >> 40) & VMX_AR_DESCRIPTOR_BITS;
    return d->bValid ? ar : ar | VMX_AR_UNUSABLE;
}

void VtxSetSegAccessRights(u32 accessRights, DESCRIPTOR_INFO* d)
{
    constexpr u64 bytes56 = 0xFFFFull << 40;
    d->Descr64[0] = (d->Descr64[0] & ~bytes56) | (u64)(accessRights & VMX_AR_DESCRIPTOR_BITS) << 40;
    d->bValid = (accessRights & VMX_AR_UNUSABLE) ? 0 : 1;
}

// Least form until the VT-x back end: the guest and the shadow get the same
// value, the masks are whatever the VMCS holds, and a failed VMREAD or
// VMWRITE goes unnoticed.
namespace {

u64 g_VtxGuestCr3[MAX_VCPUS];

u64 VtxRead(u32 encoding)
{
    u64 v = 0;
    HwVmread(encoding, &v);
    return v;
}

u64 VtxShadowedCr(u32 guestField, u32 maskField, u32 shadowField)
{
    u64 mask = VtxRead(maskField);
    return (VtxRead(guestField) & ~mask) | (VtxRead(shadowField) & mask);
}

bool VtxUsesEpt(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT) != 0; }

} // namespace

u64 VtxGetGuestCr0(u32) { return VtxShadowedCr(VMCS_GUEST_CR0, VMCS_CR0_GUEST_HOST_MASK, VMCS_CR0_READ_SHADOW); }
u64 VtxGetGuestCr4(u32) { return VtxShadowedCr(VMCS_GUEST_CR4, VMCS_CR4_GUEST_HOST_MASK, VMCS_CR4_READ_SHADOW); }
u64 VtxGetGuestCr3(u32 vcpu) { return VtxUsesEpt(vcpu) ? VtxRead(VMCS_GUEST_CR3) : g_VtxGuestCr3[vcpu]; }

void VtxSetGuestCr0(u32, u64 value)
{
    HwVmwrite(VMCS_GUEST_CR0, value);
    HwVmwrite(VMCS_CR0_READ_SHADOW, value);
}

void VtxSetGuestCr4(u32, u64 value)
{
    HwVmwrite(VMCS_GUEST_CR4, value);
    HwVmwrite(VMCS_CR4_READ_SHADOW, value);
}

void VtxSetGuestCr3(u32 vcpu, u64 value)
{
    g_VtxGuestCr3[vcpu] = value;
    if (VtxUsesEpt(vcpu))
        HwVmwrite(VMCS_GUEST_CR3, value);
}

u32 g_VtxSwitch = VTX_SWITCH_DEFAULT;

// Every engine's mode control reads the value, so it is read whether or not
// VT-x is used.
void VtxReadSwitchSetting()
{
    constexpr u32 OS_FAMILY_10 = 0x0A;
    u32 value = SystemFlagGetU32("kernel.vtx_switch", VTX_SWITCH_DEFAULT);
    if (value == 1 && (((u32)MonState.Param.iOsType >> 8) & 0xFF) == OS_FAMILY_10)
        value = VTX_SWITCH_DEFAULT;
    g_VtxSwitch = value;
}

// Least forms until the VT-x back end: no VCPU is chosen for it, so the
// start is never reached; segments are always acceptable.
void VtxStart() { MON_ABORT("VtxStart: the VT-x back end is not built"); }
u32 VtxCheckSegmentsForEntry() { return 0; }
u32 VtxCheckSegmentsOnModeChange() { return 1; }

} // namespace Mon
