// APIC virtualisation under VT-x: the TPR in the VCPU's virtual-APIC page
// with the threshold exit, the xAPIC page behind the APIC-access page (every
// other access exits and is emulated) or, in x2APIC mode, the TPR MSR passed
// through. The APIC page's trap is lifted only while every VCPU in guest
// code runs under VT-x with its APIC state settled.
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Vanderpool/VmxAccess.h"
#include "AtomicOps.h"

// Switches each VCPU between emulated and processor-assisted APIC access by editing its control
// words in VtxVcpuControls, writing them to the VMCS and adjusting its MSR bitmap. The g_Vtx words
// say what may be turned on, the per-VCPU words what is on now. The APIC page's protection is
// shared by the VCPUs, so it changes under g_Vtx.ActivationLock: trapping takes effect at once,
// while lifting the trap is left to a DPC that tests the condition again. VMCS writes reach the
// current VMCS, so these calls belong on the VCPU's own processor.
#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

namespace {

constexpr u32 CR8_EXITING = VMX_PROC_CR8_LOAD | VMX_PROC_CR8_STORE;
// The read and write bits of MSR 0x808 (x2APIC TPR) in an MSR bitmap.
constexpr u32 X2APIC_TPR_READ_BYTE = 0x100, X2APIC_TPR_WRITE_BYTE = 0x900;
constexpr u8 X2APIC_TPR_BIT = 1u << 0;
// Index into g_ShadowApicPhyPages. The VCPUs share this page as their APIC-access address, while
// each has its own entry as virtual-APIC page; for VCPU 0 both are the same page.
constexpr u32 APIC_ACCESS_PAGE = 0;

void WriteProc(u32 vcpu)
{
    VmcsWrite(VMCS_PROC_BASED_CONTROLS, VtxVcpuControls[vcpu].uProcControls);
}
void WriteProc2(u32 vcpu)
{
    VmcsWrite(VMCS_PROC_BASED_CONTROLS2, VtxVcpuControls[vcpu].uProc2Controls);
}

void InterceptX2ApicTpr(u32 vcpu, bool intercept)
{
    u8* bitmap = (u8*)g_MonBufPtrs.pMsrBitmaps[vcpu];
    // MSR 0x808 is bit 0 of byte 0x808 / 8 = 0x101. The write half for low MSRs starts at 0x800,
    // which gives 0x901.
    static constexpr u32 kBytes[2] = {X2APIC_TPR_READ_BYTE + 1, X2APIC_TPR_WRITE_BYTE + 1};
    for (u32 offset : kBytes)
        bitmap[offset] = intercept ? (u8)(bitmap[offset] | X2APIC_TPR_BIT) : (u8)(bitmap[offset] & ~X2APIC_TPR_BIT);
}

void EnterX2Apic(u32 vcpu)
{
    // The control bit and the bitmap must change together: with the MSR passed through but x2APIC
    // virtualisation off, the guest would reach the physical TPR.
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    if (k.uProc2Controls & VMX_PROC2_X2APIC)
        return;
    k.uProc2Controls |= VMX_PROC2_X2APIC;
    WriteProc2(vcpu);
    InterceptX2ApicTpr(vcpu, false);
    OutputToLog(0, "[%u] VT-x: APIC -> X2APIC", vcpu);
}

void LeaveX2Apic(u32 vcpu)
{
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    if (!(k.uProc2Controls & VMX_PROC2_X2APIC))
        return;
    k.uProc2Controls &= ~(u32)VMX_PROC2_X2APIC;
    WriteProc2(vcpu);
    InterceptX2ApicTpr(vcpu, true);
    OutputToLog(0, "[%u] VT-x: X2APIC -> APIC", vcpu);
}

// Every VCPU in guest code runs under VT-x with its APIC state settled.
bool ApicPageMayBeUntrapped()
{
    const u32 count = MonState.SmpData.uVcpuCount;
    // A VCPU outside guest code does not count against lifting the trap. The states are read
    // atomically because other processors change them.
    for (u32 v = 0; v < count && v < MAX_VCPUS; v++)
        if (AtomicRead32(&MonState.pHypmonData->Vcpu[v].uRunState) == VCPU_RUN_IN_GUEST &&
            !(AtomicRead32(&VcpuExecFlags[v].uFlags) & VCPU_EXEC_VTX_STARTED))
            return false;
    return true;
}

void EnableApicAccessPage(u32 vcpu)
{
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    k.uProc2Controls |= VMX_PROC2_APIC_ACCESS;
    WriteProc2(vcpu);
    VmcsWrite(VMCS_APIC_ACCESS_ADDR, g_ShadowApicPhyPages[APIC_ACCESS_PAGE] << PAGE_SHIFT);
    SpinLockAcquire(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:1713");
    if (ApicPageMayBeUntrapped())
        DpcEnqueueBlocking(&g_Vtx.ApicPageDpc);
    SpinLockRelease(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:1716");
}

void DisableApicAccessPage(u32 vcpu)
{
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    k.uProc2Controls &= ~(u32)VMX_PROC2_APIC_ACCESS;
    WriteProc2(vcpu);
    SpinLockAcquire(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:1726");
    APICSetMmioProtection(vcpu, APIC_MMIO_TRAPPED);
    SpinLockRelease(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:1728");
}

} // namespace

void VtxEnableApicVirtualization(u32 vcpu)
{
    if (!(g_Vtx.uProcControls & VMX_PROC_TPR_SHADOW))
        return;
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    // With the TPR shadow on, CR8 moves are served from the virtual-APIC page, so their exits are
    // dropped; VtxDisableApicVirtualization puts them back.
    k.uProcControls = (k.uProcControls | VMX_PROC_TPR_SHADOW) & ~CR8_EXITING;
    WriteProc(vcpu);
    VmcsWrite(VMCS_VIRTUAL_APIC_ADDR, g_ShadowApicPhyPages[vcpu] << PAGE_SHIFT);
    if (APICIsX2ApicMode(vcpu)) {
        if (g_Vtx.uProc2Controls & VMX_PROC2_X2APIC)
            EnterX2Apic(vcpu);
    } else if (g_Vtx.uProc2Controls & VMX_PROC2_APIC_ACCESS) {
        EnableApicAccessPage(vcpu);
    }
}

void VtxDisableApicVirtualization(u32 vcpu)
{
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    if (!(k.uProcControls & VMX_PROC_TPR_SHADOW))
        return;
    k.uProcControls = (k.uProcControls & ~(u32)VMX_PROC_TPR_SHADOW) | CR8_EXITING;
    WriteProc(vcpu);
    // VM entry refuses x2APIC virtualisation without the TPR shadow, so that bit has to go as
    // well.
    if (k.uProc2Controls & VMX_PROC2_X2APIC)
        LeaveX2Apic(vcpu);
    else if (k.uProc2Controls & VMX_PROC2_APIC_ACCESS)
        DisableApicAccessPage(vcpu);
}

// The threshold is compared with bits 4-7 of the TPR: at threshold 5, lowering the TPR from 0x60
// to 0x40 causes an exit.
void VtxSetTprThreshold(u32, u32 threshold) { VmcsWrite(VMCS_TPR_THRESHOLD, threshold); }

void VtxSwitchApicMode(u32 vcpu, u32 enteringX2Apic)
{
    const VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    if (!(g_Vtx.uProc2Controls & VMX_PROC2_X2APIC) || !(k.uProcControls & VMX_PROC_TPR_SHADOW))
        return;
    if (enteringX2Apic) {
        EnterX2Apic(vcpu);
        // VM entry refuses both virtualisation modes at once, so the access page must be off
        // before the guest resumes.
        if (k.uProc2Controls & VMX_PROC2_APIC_ACCESS)
            DisableApicAccessPage(vcpu);
    } else {
        LeaveX2Apic(vcpu);
        if (g_Vtx.uProc2Controls & VMX_PROC2_APIC_ACCESS)
            EnableApicAccessPage(vcpu);
    }
}

void VtxTrapApicPage()
{
    SpinLockAcquire(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:784");
    if (g_Vtx.uProc2Controls & VMX_PROC2_APIC_ACCESS)
        APICSetMmioProtection(GetCurrentVcpuNumber(), APIC_MMIO_TRAPPED);
    SpinLockRelease(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:786");
}

void VtxApicPageDpc(u64)
{
    SpinLockAcquire(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:350");
    // The run states may have changed since the DPC was queued; if the test now fails, the trap
    // stays.
    if (ApicPageMayBeUntrapped())
        APICSetMmioProtection(GetCurrentVcpuNumber(), APIC_MMIO_VIRTUALIZED);
    SpinLockRelease(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:353");
}

} // namespace Mon
