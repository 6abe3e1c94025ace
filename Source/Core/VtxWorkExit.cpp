// Every VT-x exit arrives here from VtxExitEntry: the guest's registers are
// in the VCPU's register frame, interrupts are off and the stack starts at
// the host RSP again. The dispatcher reads the exit, forwards the host's
// interrupt, captures the event the exit interrupted, then hands the exit
// to its reason's handler and enters the guest again.
#include "Core/Vtx.h"
#include "Core/AppCall.h"
#include "Core/Cr3Cache.h"
#include "Core/Diag.h"
#include "Core/ExceptionEngine.h"
#include "Core/HostRet.h"
#include "Core/HvtStats.h"
#include "Core/IrqOff.h"
#include "Core/MonIpi.h"
#include "Core/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Core/PagingCache.h"
#include "Core/TestStat.h"
#include "Core/TransitionTiming.h"
#include "Core/Tsc.h"
#include "Dbg/Debugger.h"
#include "Emulation/Cpu-64/ControlOps.h"
#include "Profiling/Profiler.h"
#include "Std/Runtime.h"
#include "Vanderpool/VmxAccess.h"
#include "AtomicOps.h"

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

// Handled before the dispatch (the host's interrupt is forwarded first).
void ExternalInterruptDone(u32, u32) {}
void VmcallExit(u32, u32) { HvtHandleVmcall(); }
// The timer ends the guest's slice, so that VtxStart does its pre-entry
// work.
void PreemptionTimerExit(u32 vcpu, u32) { g_HvtVcpuStatistics[vcpu].uVmxTimer++; }

// The handler of each exit reason. A null slot is an exit the monitor does
// not expect, or one whose handler is not built yet: it goes to the abort
// step.
const VtxExitHandler kExitHandlers[VMX_EXIT_REASONS] = {
    /*  0 exception */ nullptr,
    /*  1 interrupt */ ExternalInterruptDone,
    /*  2 triple fault */ nullptr,
    /*  3 INIT signal */ nullptr,
    /*  4 start-up IPI */ nullptr,
    /*  5 I/O SMI */ nullptr,
    /*  6 other SMI */ nullptr,
    /*  7 interrupt window */ nullptr,
    /*  8 NMI window */ nullptr,
    /*  9 task switch */ nullptr,
    /* 10 CPUID */ nullptr,
    /* 11 GETSEC */ nullptr,
    /* 12 HLT */ nullptr,
    /* 13 INVD */ nullptr,
    /* 14 INVLPG */ nullptr,
    /* 15 RDPMC */ nullptr,
    /* 16 RDTSC */ nullptr,
    /* 17 RSM */ nullptr,
    /* 18 VMCALL */ VmcallExit,
    /* 19 VMCLEAR */ nullptr,
    /* 20 VMLAUNCH */ nullptr,
    /* 21 VMPTRLD */ nullptr,
    /* 22 VMPTRST */ nullptr,
    /* 23 VMREAD */ nullptr,
    /* 24 VMRESUME */ nullptr,
    /* 25 VMWRITE */ nullptr,
    /* 26 VMXOFF */ nullptr,
    /* 27 VMXON */ nullptr,
    /* 28 CR access */ nullptr,
    /* 29 DR access */ nullptr,
    /* 30 I/O instruction */ nullptr,
    /* 31 RDMSR */ nullptr,
    /* 32 WRMSR */ nullptr,
    /* 33 entry failure, guest state: arrives with bit 31 */ nullptr,
    /* 34 entry failure, MSR loading: arrives with bit 31 */ nullptr,
    /* 35 */ nullptr,
    /* 36 MWAIT */ nullptr,
    /* 37 monitor trap */ nullptr,
    /* 38 */ nullptr,
    /* 39 MONITOR */ nullptr,
    /* 40 PAUSE */ nullptr,
    /* 41 entry failure, machine check: arrives with bit 31 */ nullptr,
    /* 42 */ nullptr,
    /* 43 TPR below threshold */ nullptr,
    /* 44 APIC access */ nullptr,
    /* 45 */ nullptr,
    /* 46 GDTR/IDTR access */ nullptr,
    /* 47 LDTR/TR access */ nullptr,
    /* 48 EPT violation */ nullptr,
    /* 49 EPT misconfiguration */ nullptr,
    /* 50 INVEPT */ nullptr,
    /* 51 RDTSCP */ nullptr,
    /* 52 VMX-preemption timer */ PreemptionTimerExit,
    /* 53 INVVPID */ nullptr,
    /* 54 WBINVD */ nullptr,
    /* 55 XSETBV */ nullptr,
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
    MonState.Vcpu[vcpu].uMonFrameChain = 0;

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
            SetGuestCr3(Cr3CacheGetGuestCr3(vcpu, hardwareCr3), vcpu);
            PagingCacheLoadCr3();
        }
    }

    const VtxExitHandler handler = reason < VMX_EXIT_REASONS ? kExitHandlers[reason] : nullptr;
    if (!handler)
        ExitAbort(vcpu, reason);
    handler(vcpu, reason);
    VtxStart();
}

} // namespace Mon
