// The emulation entry.
#include "Emulation/Cpu-64/Emulate.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/LowLevel.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Emulation/Cpu-64/DcCodePage.h"
#include "Emulation/Cpu-64/SegmentOps.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\Cpu"

namespace Mon {

void EmulateInstruction(u32 reason, u32 flags)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EmulationCalls& c = g_EmulationCalls[vcpu];
    c.uEmulateCount++;
    c.uEmulateReason = reason;

    // The instruction's linear address: RIP in 64-bit code, else CS base +
    // RIP wrapping at 4 GB. CS.L counts only in long mode, as on the
    // processor.
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    DcCodeState code;
    DcReadCodeState(vcpu, &code);
    u64 linear = rip;
    if (code.uMode != DC_CODE_64)
        linear = (u32)(code.uBase + linear);

    // Under AMD-V with decode assist the bytes the processor captured.
    u32 source = DC_FETCH_GUEST;
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_SVM) {
        const VMCB* vmcb = g_apVmcb[vcpu];
        if (vmcb && (vmcb->Ctrl.uNumBytesFetched & 0xF))
            source = DC_FETCH_DECODE_ASSIST;
    }

    if (source == DC_FETCH_GUEST && (flags & DC_FLAG_FAST_PATH) && DcFastEmulate(vcpu, linear, source, flags) == 0) {
        PerfCountInc(PerfVcpu(vcpu).pInstrEmulFast);
        return;
    }
    PerfCountInc(PerfVcpu(vcpu).pInstrEmul);
    GuestFaultInfo fault = {};
    const u32 status = DcDecodeAndExecuteOn(vcpu, &code, rip, linear, reason, &fault, source, flags);
    if (status == DC_STATUS_RESOLVED)
        return;
    if (status == DC_STATUS_NO_BYTES || status == DC_STATUS_INVALID)
        RaiseFault(&fault);
    MON_ABORT("PANIC@69.188(%p,%u,%u)", (void*)linear, reason, status);
}

} // namespace Mon
