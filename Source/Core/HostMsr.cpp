// The MSRs and XCR0 the host and the monitor use differently: the host's
// values are saved when the host hands a VCPU over and written back before
// the VCPU returns to it.
#include "Core/HostMsr.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/HostCpu.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonParam.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "MsrDefs.h"

namespace Mon {

namespace {

HOST_MSR_SWITCH& Switch(u32 vcpu) { return MonState.Vcpu[vcpu].MsrState.Switch; }

bool PatSwitched() { return HostHasPat() && MonState.Param.uPatParam; }

} // namespace

u64 ReadXcr(u32 index) { return HwReadXcr(index); }
void WriteXcr(u32 index, u64 value) { HwWriteXcr(index, value); }

void LoadSyscallMsrs(u32 vcpu)
{
    if (!HostHasSyscall())
        return;
    const HOST_MSR_SWITCH& sw = Switch(vcpu);
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX) {
        // The processor does not switch them: the guest's run in it.
        const GUEST_MSR_STORE& g = MonState.Vcpu[vcpu].MsrState.Guest;
        HwWriteMsr(MSR_IA32_STAR, g.SYSCALL_SYSRET_STAR);
        HwWriteMsr(MSR_IA32_LSTAR, g.SYSCALL_SYSRET_LSTAR);
        HwWriteMsr(MSR_IA32_CSTAR, g.SYSCALL_SYSRET_CSTAR);
        HwWriteMsr(MSR_IA32_FMASK, g.SYSCALL_SYSRET_FMASK);
        return;
    }
    HwWriteMsr(MSR_IA32_STAR, sw.uMonStar);
    HwWriteMsr(MSR_IA32_LSTAR, sw.uMonLstar);
    HwWriteMsr(MSR_IA32_CSTAR, sw.uMonCstar);
    HwWriteMsr(MSR_IA32_FMASK, sw.uMonFmask);
}

void SaveHostMsrs(u32 vcpu)
{
    HOST_MSR_SWITCH& sw = Switch(vcpu);
    const GUEST_MSR_STORE& g = MonState.Vcpu[vcpu].MsrState.Guest;
    if (HostHasSep()) {
        sw.uHostSysenterCs = HwReadMsr(MSR_IA32_SYSENTER_CS);
        sw.uHostSysenterEip = HwReadMsr(MSR_IA32_SYSENTER_EIP);
        sw.uHostSysenterEsp = HwReadMsr(MSR_IA32_SYSENTER_ESP);
        // The monitor's gates while guest code runs directly (0: unused).
        const SysctlMsrImages& img = g_FastSysctl.aImages[vcpu];
        HwWriteMsr(MSR_IA32_SYSENTER_CS, img.uSysenterCs);
        HwWriteMsr(MSR_IA32_SYSENTER_EIP, img.uSysenterEip);
        HwWriteMsr(MSR_IA32_SYSENTER_ESP, img.uSysenterEsp);
        sw.bSysenterReplaced = 1;
    }
    if (HostHasNx() && (sw.uEferSetMask != 0 || sw.uEferKeepMask != ~0ull)) {
        sw.uHostEfer = HwReadMsr(MSR_IA32_EFER);
        const u64 efer = (sw.uHostEfer | sw.uEferSetMask) & sw.uEferKeepMask;
        if (efer != sw.uHostEfer) {
            HwWriteMsr(MSR_IA32_EFER, efer);
            sw.bEferReplaced = 1;
        }
    }
    const u64 monitorXcr0 = MonState.Vcpu[vcpu].MonitorXcr0;
    if (HostHasXsave() && monitorXcr0) {
        const u64 xcr0 = ReadXcr(0);
        if (xcr0 != monitorXcr0) {
            WriteXcr(0, monitorXcr0);
            sw.uHostXcr0 = xcr0;
        }
    }
    if (HostHasSyscall() && sw.bSyscallInUse) {
        sw.uHostStar = HwReadMsr(MSR_IA32_STAR);
        sw.uHostLstar = HwReadMsr(MSR_IA32_LSTAR);
        sw.uHostCstar = HwReadMsr(MSR_IA32_CSTAR);
        sw.uHostFmask = HwReadMsr(MSR_IA32_FMASK);
        LoadSyscallMsrs(vcpu);
        sw.bSyscallReplaced = 1;
    }
    sw.uHostKernelGsBase = HwReadMsr(MSR_IA32_KernelGSBase);
    // The per-VCPU GS base names the VCPU's record, as at first start.
    HwWriteMsr(MSR_IA32_GSBASE, (u64)vcpu * MON_STATE_SHARE_SIZE);
    HwWriteMsr(MSR_IA32_FSBASE, 0);
    if (PatSwitched()) {
        sw.uHostPat = HwReadMsr(MSR_IA32_CR_PAT);
        // The monitor's own memory goes through entry 0, which stays write-back.
        if ((g.IA32_CR_PAT & 0xFF) == MEM_TYPE_WB)
            HwWriteMsr(MSR_IA32_CR_PAT, g.IA32_CR_PAT);
    }
    if (GuestHasRdtscp()) {
        sw.uHostTscAux = HwReadMsr(MSR_IA32_TSC_AUX);
        HwWriteMsr(MSR_IA32_TSC_AUX, g.IA32_TSC_AUX);
    }
}

void RestoreHostMsrs(u32 vcpu)
{
    HOST_MSR_SWITCH& sw = Switch(vcpu);
    if (sw.bSysenterReplaced) {
        HwWriteMsr(MSR_IA32_SYSENTER_CS, sw.uHostSysenterCs);
        HwWriteMsr(MSR_IA32_SYSENTER_ESP, sw.uHostSysenterEsp);
        HwWriteMsr(MSR_IA32_SYSENTER_EIP, sw.uHostSysenterEip);
        sw.bSysenterReplaced = 0;
    }
    if (sw.bSyscallReplaced) {
        HwWriteMsr(MSR_IA32_STAR, sw.uHostStar);
        HwWriteMsr(MSR_IA32_LSTAR, sw.uHostLstar);
        HwWriteMsr(MSR_IA32_CSTAR, sw.uHostCstar);
        HwWriteMsr(MSR_IA32_FMASK, sw.uHostFmask);
        sw.bSyscallReplaced = 0;
    }
    if (sw.uHostXcr0) {
        WriteXcr(0, sw.uHostXcr0);
        sw.uHostXcr0 = 0;
    }
    if (sw.bEferReplaced) {
        HwWriteMsr(MSR_IA32_EFER, sw.uHostEfer);
        sw.bEferReplaced = 0;
    }
    // Under VT-x or AMD-V the guest's kernel GS base is still in the
    // processor: keep it before the host's comes back. The software engines
    // keep it in the register table all along.
    const RegsVTable* r = g_pRegsVTable;
    if (r && r->GetKernelGSBase && (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST))
        r->SetKernelGSBase(vcpu, r->GetKernelGSBase(vcpu));
    HwWriteMsr(MSR_IA32_KernelGSBase, sw.uHostKernelGsBase);
    if (PatSwitched())
        HwWriteMsr(MSR_IA32_CR_PAT, sw.uHostPat);
    if (GuestHasRdtscp())
        HwWriteMsr(MSR_IA32_TSC_AUX, sw.uHostTscAux);
}

} // namespace Mon
