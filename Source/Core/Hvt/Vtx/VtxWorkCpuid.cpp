// The CPUID exit's fast path: the answer is computed and the guest entered
// again at once, without the run-state bookkeeping, the event capture and
// the pre-entry work of a full exit.
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Vanderpool/VmxAccess.h"

namespace Mon {

namespace {

// The leaf that takes the full exit path.
constexpr u32 CPUID_LEAF_FULL_EXIT = 0x29A;
constexpr u64 AR_LONG_MODE_CODE = 0x2000;

} // namespace

void VtxFastCpuidExit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if ((u32)GuestGprRead(vcpu, GPR_RAX) == CPUID_LEAF_FULL_EXIT)
        return;
    EmulateCpuid(vcpu);
    const u64 rip = VmcsRead(VMCS_GUEST_RIP);
    EventTraceAdd(vcpu, VtxPrintExitEvent, VMX_EXIT_CPUID, rip);
    // This path leaves the segment cache as the last full exit left it, so
    // the code size comes from the VMCS; outside 64-bit code EIP wraps.
    const bool code64 =
        (VmcsRead(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_IA32E_GUEST) && (VmcsRead(VMCS_GUEST_CS_AR) & AR_LONG_MODE_CODE);
    const u64 next = rip + VmcsRead(VMCS_EXIT_INSTRUCTION_LENGTH);
    VmcsWrite(VMCS_GUEST_RIP, code64 ? next : (rip & ~0xFFFFFFFFull) | (u32)next);
    // An STI or MOV SS shadow covered the CPUID alone.
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    const u32 hw = (u32)VmcsRead(VMCS_GUEST_INTERRUPTIBILITY);
    const u32 kept = hw & ~(u32)(VMX_BLOCKING_STI | VMX_BLOCKING_MOV_SS);
    if (kept != hw)
        VmcsWrite(VMCS_GUEST_INTERRUPTIBILITY, kept);
    k.uInterruptibility = kept;
    MonState.Emulate.Cpu[vcpu].Interruptibility &= ~INTERRUPTIBILITY_SHADOWS;
    VtxEnterNow(vcpu);
}

} // namespace Mon
