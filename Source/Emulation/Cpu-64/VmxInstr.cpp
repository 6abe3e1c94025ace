// The VMX instructions and VMCALL. The VM offers no VMX, so each one is
// #UD, as on a processor without it; VMCALL reaches the KVM interface when
// that is on.
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

namespace {

MON_NORETURN void VmxUnsupported(const char* name)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const bool prot = (r->GetCr0(vcpu) & CR0_PE) && !(r->GetRflags(vcpu) & RFLAGS_VM);
    if (prot && (!GuestLongMode(vcpu) || GuestIn64BitCode(vcpu))) {
        OutputToLog(0, "[Vmx] unsupported instruction %s", name);
    } else if (LogLevelOn(1)) {
        OutputToLog(1, "[Vmx] operation in incorrect mode");
    }
    RaiseException(VEC_UD, 0);
}

} // namespace

void Em_VMXON_func(DcInstruction*) { VmxUnsupported("vmxon"); }
void Em_VMXOFF_func(DcInstruction*) { VmxUnsupported("vmxoff"); }
void Em_VMLAUNCH_func(DcInstruction*) { VmxUnsupported("vmlaunch"); }
void Em_VMRESUME_func(DcInstruction*) { VmxUnsupported("vmresume"); }
void Em_VMPTRLD_func(DcInstruction*) { VmxUnsupported("vmptrld"); }
void Em_VMPTRST_func(DcInstruction*) { VmxUnsupported("vmptrst"); }
void Em_VMCLEAR_func(DcInstruction*) { VmxUnsupported("vmclear"); }
void Em_VMREAD_func(DcInstruction*) { VmxUnsupported("vmread"); }
void Em_VMWRITE_func(DcInstruction*) { VmxUnsupported("vmwrite"); }

} // namespace Mon
