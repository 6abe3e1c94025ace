// Every VT-x exit arrives here from VtxExitEntry: the guest's registers are
// in the VCPU's register frame, interrupts are off and the stack starts at
// the host RSP again. The dispatcher reads the exit, forwards the host's
// interrupt, captures the event the exit interrupted, then hands the exit
// to its reason's handler and enters the guest again.
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Paging/Cr3Cache.h"
#include "Diag.h"
#include "Core/Hvt/Ept.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Time/Tsc.h"
#include "Dbg/Debugger.h"
#include "Dc/Dc.h"
#include "Profiling/Profiler.h"
#include "Std/Runtime.h"
#include "Vanderpool/VmxAccess.h"
#include "AtomicOps.h"
#include "Core/Vcpu/VcpuState.h"

#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

namespace {

// The exit reasons of a failed VM entry that the processor reports as an
// exit: invalid guest state, MSR loading, machine check.
constexpr u32 ENTRY_FAILURE_GUEST_STATE = VMX_EXIT_ENTRY_FAILURE | VMX_EXIT_INVALID_GUEST_STATE;
constexpr u32 ENTRY_FAILURE_MSR_LOADING = VMX_EXIT_ENTRY_FAILURE | VMX_EXIT_MSR_LOADING;
constexpr u32 ENTRY_FAILURE_MACHINE_CHECK = VMX_EXIT_ENTRY_FAILURE | VMX_EXIT_MACHINE_CHECK;

// The defined bits of IDT-vectoring information that VM entry accepts
// back as interruption information (bits 12-30 must be 0 there).
constexpr u32 INT_INFO_ENTRY_BITS = VMX_INT_INFO_VALID | 0xFFF;

// The abort indicator is the second word of a VMCS region.
constexpr u32 VMCS_ABORT_INDICATOR_OFFSET = 4;

const char* const kExitReasonNames[VMX_EXIT_REASONS] = {
    "exception", "interrupt", "triple fault", "INIT signal", "start-up IPI", "I/O SMI", "other SMI",
    "interrupt window", "NMI window", "task switch", "CPUID", "GETSEC", "HLT", "INVD", "INVLPG", "RDPMC",
    "RDTSC", "RSM", "VMCALL", "VMCLEAR", "VMLAUNCH", "VMPTRLD", "VMPTRST", "VMREAD", "VMRESUME", "VMWRITE",
    "VMXOFF", "VMXON", "CR access", "DR access", "I/O instruction", "RDMSR", "WRMSR",
    "VM-entry failure (guest state)", "VM-entry failure (MSR loading)", "", "MWAIT", "monitor trap", "",
    "MONITOR", "PAUSE", "VM-entry failure (MC)", "", "TPR below threshold", "APIC access", "",
    "GDTR/IDTR access", "LDTR/TR access", "EPT violation", "EPT misconfiguration", "INVEPT", "RDTSCP",
    "VMX-preemption timer", "INVVPID", "WBINVD", "XSETBV",
};

using VtxExitHandler = void (*)(u32 vcpu, u32 reason);

// Accounting identifier of the APIC-access emulation.
constexpr u32 EMU_REASON_APIC_ACCESS = 0x2726;

// Handled before the dispatch (the host's interrupt is forwarded first).
void ExternalInterruptDone(u32, u32) {}
void VmcallExit(u32, u32) { HvtHandleVmcall(); }
void ExceptionExit(u32, u32) { VtxExceptionHandler(); }
void TripleFaultExit(u32, u32) { GuestTripleFault(); }
void TaskSwitchExit(u32, u32) { VtxTaskSwitchExit(); }
void CrAccessExit(u32, u32) { VtxCrAccessExit(); }
void DrAccessExit(u32, u32) { VtxDrAccessExit(); }
void IoExit(u32, u32) { VtxIoExit(); }

// The timer ends the guest's slice, so that VtxStart does its pre-entry
// work.
void PreemptionTimerExit(u32 vcpu, u32) { g_HvtVcpuStatistics[vcpu].uVmxTimer++; }

void InterruptWindowExit(u32 vcpu, u32 reason)
{
    EventTraceAdd(vcpu, VtxPrintExitEvent, reason, 0);
    VtxClearProcControl(vcpu, VMX_PROC_INTERRUPT_WINDOW);
    // Without virtual NMIs the interrupt window stood in for the NMI window.
    if (!(VtxVcpuControls[vcpu].uPinControls & VMX_PIN_VIRTUAL_NMI))
        MonState.Emulate.Cpu[vcpu].Interruptibility &= ~INTERRUPTIBILITY_NMI;
}

void NmiWindowExit(u32 vcpu, u32 reason)
{
    EventTraceAdd(vcpu, VtxPrintExitEvent, reason, 0);
    VtxClearProcControl(vcpu, VMX_PROC_NMI_WINDOW);
    MonState.Emulate.Cpu[vcpu].Interruptibility &= ~INTERRUPTIBILITY_NMI;
}

void PauseExit(u32 vcpu, u32 reason)
{
    VtxInstructionExit(nullptr, reason);
    (void)vcpu;
    SendHaltRequest(MonState.Param.uPauseSleepTime);
}

// The local APIC reads the lowered TPR from the virtual-APIC page when it
// next looks for a deliverable interrupt.
void TprBelowThresholdExit(u32 vcpu, u32 reason)
{
    EventTraceAdd(vcpu, VtxPrintExitEvent, reason, 0);
    VmcsWrite(VMCS_TPR_THRESHOLD, 0);
}

// The emulated access reaches the local APIC's MMIO handler.
void ApicAccessExit(u32 vcpu, u32 reason)
{
    EventTraceAdd(vcpu, VtxPrintExitEvent, reason, 0);
    EmulateInstruction(EMU_REASON_APIC_ACCESS, VtxEmulationFlags() | DC_FLAG_EMULATED_ACCESS | DC_FLAG_FAST_PATH);
}

void EptViolationExit(u32, u32) { EptMap(); }

MON_NORETURN void EptMisconfigurationExit(u32, u32 reason) { MON_ABORT("PANIC@56.66(0x%x)", reason); }

// GETSEC, INVEPT and INVVPID exit whatever the controls say; the guest's
// processor offers neither SMX nor VMX, where they are undefined.
void UndefinedInstructionExit(u32, u32) { RaiseException(6, 0); }

void InvlpgExit(u32, u32 reason)
{
    VtxInstructionExit(nullptr, reason);
    GuestInvlpg(VmcsRead(VMCS_EXIT_QUALIFICATION));
}

// The instruction exits: the emulator's handler completes the instruction
// from the registers.
#define VTX_INSTRUCTION_EXIT(name, handler) \
    void name(u32, u32 reason) { VtxInstructionExit(handler, reason); }
VTX_INSTRUCTION_EXIT(CpuidExit, Em_CPUID_func)
VTX_INSTRUCTION_EXIT(HltExit, Hlt)
VTX_INSTRUCTION_EXIT(InvdExit, Em_INVD_func)
VTX_INSTRUCTION_EXIT(RdpmcExit, Rdpmc)
VTX_INSTRUCTION_EXIT(RdtscExit, Em_RDTSC_func)
VTX_INSTRUCTION_EXIT(VmclearExit, Em_VMCLEAR_func)
VTX_INSTRUCTION_EXIT(VmlaunchExit, Em_VMLAUNCH_func)
VTX_INSTRUCTION_EXIT(VmptrldExit, Em_VMPTRLD_func)
VTX_INSTRUCTION_EXIT(VmptrstExit, Em_VMPTRST_func)
VTX_INSTRUCTION_EXIT(VmreadExit, Em_VMREAD_func)
VTX_INSTRUCTION_EXIT(VmresumeExit, Em_VMRESUME_func)
VTX_INSTRUCTION_EXIT(VmwriteExit, Em_VMWRITE_func)
VTX_INSTRUCTION_EXIT(VmxoffExit, Em_VMXOFF_func)
VTX_INSTRUCTION_EXIT(VmxonExit, Em_VMXON_func)
VTX_INSTRUCTION_EXIT(RdmsrExit, Em_RDMSR_func)
VTX_INSTRUCTION_EXIT(WrmsrExit, Em_WRMSR_func)
VTX_INSTRUCTION_EXIT(MwaitExit, mwait)
VTX_INSTRUCTION_EXIT(MonitorExit, Em_MONITOR_func)
VTX_INSTRUCTION_EXIT(RdtscpExit, Em_RDTSCP_func)
VTX_INSTRUCTION_EXIT(XsetbvExit, xsetbv)
#undef VTX_INSTRUCTION_EXIT

// The handler of each exit reason. A null slot is an exit the monitor does
// not expect: it goes to the abort step.
const VtxExitHandler kExitHandlers[VMX_EXIT_REASONS] = {
    /*  0 exception */ ExceptionExit,
    /*  1 interrupt */ ExternalInterruptDone,
    /*  2 triple fault */ TripleFaultExit,
    /*  3 INIT signal */ nullptr,
    /*  4 start-up IPI */ nullptr,
    /*  5 I/O SMI */ nullptr,
    /*  6 other SMI */ nullptr,
    /*  7 interrupt window */ InterruptWindowExit,
    /*  8 NMI window */ NmiWindowExit,
    /*  9 task switch */ TaskSwitchExit,
    /* 10 CPUID */ CpuidExit,
    /* 11 GETSEC */ UndefinedInstructionExit,
    /* 12 HLT */ HltExit,
    /* 13 INVD */ InvdExit,
    /* 14 INVLPG */ InvlpgExit,
    /* 15 RDPMC */ RdpmcExit,
    /* 16 RDTSC */ RdtscExit,
    /* 17 RSM */ nullptr,
    /* 18 VMCALL */ VmcallExit,
    /* 19 VMCLEAR */ VmclearExit,
    /* 20 VMLAUNCH */ VmlaunchExit,
    /* 21 VMPTRLD */ VmptrldExit,
    /* 22 VMPTRST */ VmptrstExit,
    /* 23 VMREAD */ VmreadExit,
    /* 24 VMRESUME */ VmresumeExit,
    /* 25 VMWRITE */ VmwriteExit,
    /* 26 VMXOFF */ VmxoffExit,
    /* 27 VMXON */ VmxonExit,
    /* 28 CR access */ CrAccessExit,
    /* 29 DR access */ DrAccessExit,
    /* 30 I/O instruction */ IoExit,
    /* 31 RDMSR */ RdmsrExit,
    /* 32 WRMSR */ WrmsrExit,
    /* 33 entry failure, guest state: arrives with bit 31 */ nullptr,
    /* 34 entry failure, MSR loading: arrives with bit 31 */ nullptr,
    /* 35 */ nullptr,
    /* 36 MWAIT */ MwaitExit,
    /* 37 monitor trap */ nullptr,
    /* 38 */ nullptr,
    /* 39 MONITOR */ MonitorExit,
    /* 40 PAUSE */ PauseExit,
    /* 41 entry failure, machine check: arrives with bit 31 */ nullptr,
    /* 42 */ nullptr,
    /* 43 TPR below threshold */ TprBelowThresholdExit,
    /* 44 APIC access */ ApicAccessExit,
    /* 45 */ nullptr,
    /* 46 GDTR/IDTR access */ nullptr,
    /* 47 LDTR/TR access */ nullptr,
    /* 48 EPT violation */ EptViolationExit,
    /* 49 EPT misconfiguration */ EptMisconfigurationExit,
    /* 50 INVEPT */ UndefinedInstructionExit,
    /* 51 RDTSCP */ RdtscpExit,
    /* 52 VMX-preemption timer */ PreemptionTimerExit,
    /* 53 INVVPID */ UndefinedInstructionExit,
    /* 54 WBINVD */ nullptr,
    /* 55 XSETBV */ XsetbvExit,
};

// An exit the monitor cannot continue from.
MON_NORETURN void ExitAbort(u32 vcpu, u32 reason)
{
    if (reason == ENTRY_FAILURE_GUEST_STATE || reason == ENTRY_FAILURE_MSR_LOADING ||
        reason == ENTRY_FAILURE_MACHINE_CHECK)
        VtxCheckVmcsConsistency();
    OutputToLog(0, "[Abort] VMCS revision 0x%x", g_Vtx.uRevisionId);
    u32 indicator = 0;
    memcpy(&indicator, static_cast<const u8*>(g_MonBufPtrs.pPhyPagesHvt) + (u64)vcpu * PAGE_SIZE +
                           VMCS_ABORT_INDICATOR_OFFSET, sizeof indicator);
    OutputToLog(0, "[Abort] VMX abort indicator: 0x%x", indicator);
    MON_ABORT("PANIC@56.14(0x%x)", reason);
}

// The host's interrupt, acknowledged by the exit, goes where it belongs:
// the monitor's IPI handling or the host.
void ExternalInterruptExit(u32 vcpu)
{
    const u32 info = (u32)VmcsRead(VMCS_EXIT_INT_INFO);
    if (!(info & VMX_INT_INFO_VALID))
        MON_ABORT("PANIC@56.308.001");
    const u32 vector = info & VMX_INT_INFO_VECTOR;
    g_HvtVcpuStatistics[vcpu].auHostInterrupt[vector]++;
    EventTraceAdd(vcpu, HvtTraceInterrupt, vector, 0);
    TestStatMonitorException(vector);
    const HypmonData* h = MonState.pHypmonData;
    if (vector == AtomicRead32(&h->uIpiVector) && AtomicRead32(&h->Vcpu[vcpu].uPendingIpiKinds))
        ProcessMonIPI(2);
    else
        SendIrqRedirect(vector);
    PrflSampleOnVmExit(vcpu, vector);
}

} // namespace

const char* VtxExitReasonName(u32 reason)
{
    reason &= ~VMX_EXIT_ENTRY_FAILURE;
    return reason < VMX_EXIT_REASONS ? kExitReasonNames[reason] : "";
}

void VtxPrintExitEvent(u64 reason, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-exit %s (%x) @%p", VtxExitReasonName((u32)reason), (u32)reason,
                (void*)(uptr)rip);
}

void VtxReadExitEventState(u32 vcpu)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    cpu->uSegSelLoadedMask = 0;
    cpu->uSegDescrLoadedMask = 0;
    const u32 vectoring = (u32)VmcsRead(VMCS_IDT_VECTORING_INFO);
    if (vectoring & VMX_INT_INFO_VALID) {
        k.uPendingIntInfo = vectoring & INT_INFO_ENTRY_BITS;
        if (vectoring & VMX_INT_INFO_ERROR_CODE)
            k.uPendingErrorCode = (u32)VmcsRead(VMCS_IDT_VECTORING_ERROR);
        if (VmxIntInfoType(vectoring) >= VMX_INT_TYPE_SOFTWARE_INTERRUPT)
            k.uPendingInstrLength = (u32)VmcsRead(VMCS_EXIT_INSTRUCTION_LENGTH);
    }
    const u32 hw = (u32)VmcsRead(VMCS_GUEST_INTERRUPTIBILITY);
    if (hw != k.uInterruptibility) {
        k.uInterruptibility = hw;
        const u32 shadows = (hw & VMX_BLOCKING_MOV_SS) ? INTERRUPTIBILITY_MOV_SS
                            : (hw & VMX_BLOCKING_STI)  ? INTERRUPTIBILITY_STI
                                                       : 0u;
        cpu->Interruptibility = (cpu->Interruptibility & ~INTERRUPTIBILITY_SHADOWS) | shadows;
    }
}

extern "C" void VtxSaveGuest()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_MON_DEBUGGER)
        MonitorDebuggerDr7Load(vcpu);
    // A VM exit is no fault inside the monitor.
    AtomicWriteRelaxed(&MonState.Vcpu[vcpu].uMonFrameChain, (u64)0);

    const u32 reason = (u32)VmcsRead(VMCS_EXIT_REASON);
    const u32 basic = reason & ~VMX_EXIT_ENTRY_FAILURE;
    if (basic < VMX_EXIT_REASONS)
        g_HvtVcpuStatistics[vcpu].auExitReason[basic]++;
    if (reason == VMX_EXIT_CPUID)
        VtxFastCpuidExit();
    TimingGuestExit(vcpu);
    if (reason == VMX_EXIT_EXTERNAL_INTERRUPT)
        ExternalInterruptExit(vcpu);
    VtxReadExitEventState(vcpu);
    IrqEnableTagged("VtxSaveGuest", __LINE__);
    NoteVcpuInRing3(vcpu);

    // The guest switched to another cached root through a CR3-target value,
    // without an exit.
    if (Cr3CacheRecordOf(vcpu)) {
        const u64 hardwareCr3 = VmcsRead(VMCS_GUEST_CR3);
        if (hardwareCr3 != VtxVcpuControls[vcpu].uShadowCr3) {
            const u64 guestCr3 = Cr3CacheGetGuestCr3(vcpu, hardwareCr3);
            if (guestCr3 != CR3_CACHE_MISS) {
                SetGuestCr3(guestCr3, vcpu);
                PagingCacheLoadCr3();
            } else {
                // A value no cached root has: the guest stays on the
                // address space the monitor knows.
                VmcsWrite(VMCS_GUEST_CR3, VtxVcpuControls[vcpu].uShadowCr3);
            }
        }
    }

    const VtxExitHandler handler = reason < VMX_EXIT_REASONS ? kExitHandlers[reason] : nullptr;
    if (!handler)
        ExitAbort(vcpu, reason);
    handler(vcpu, reason);
    VtxStart();
}

} // namespace Mon
