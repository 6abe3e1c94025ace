// The exception exit: a guest exception the exception bitmap intercepts.
// Shadow page faults go to the paging code, #GP(0) and #DE to the
// emulator, #NM loads the guest's FPU state, #DB and #BP are shared with
// the guest debugger, and what the monitor does not handle itself is
// reflected into the guest.
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Guest/Kvm.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonitorMisc.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Diag/TestStat.h"
#include "Core/Vcpu/VcpuState.h"
#include "Ca/Ziva.h"
#include "Dbg/GuestDebugger.h"
#include "Core/Vcpu/FpuState.h"
#include "Vanderpool/VmxAccess.h"
#include "Core/MonParam.h"

// Sorts an intercepted exception by vector and either resolves it, emulates the instruction or
// raises an exception for the guest. VtxExceptionHandler is called from the exit dispatcher, and a
// plain return leads to VtxStart, so the guest retries the faulting instruction unless something
// moved RIP. The raise functions are relied on not to return: several switch cases have another
// case right behind them. An event whose delivery was interrupted is already in the pending slot,
// which the page-fault path checks.
#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

// One count for all VCPUs; the warning is logged when it reaches exactly 1000, not for each later
// #AC.
u32 g_VtxAlignmentChecks;

namespace {

// Accounting identifiers of the emulations an exception exit asks for.
constexpr u32 EMU_REASON_GP = 0x2711;
constexpr u32 EMU_REASON_DE = 0x2715;
constexpr u32 EMU_REASON_PF = 0x27DC;

constexpr u32 ALIGNMENT_CHECK_WARNING = 1000;

// Debug-exception qualification: B0-B3 and BS.
constexpr u64 DB_QUAL_BREAKPOINTS = 0xF;
constexpr u64 DB_QUAL_SINGLE_STEP = 0x4000;
// Bit 16 of DR6, which normally reads as 1. RF has the same value but belongs to RFLAGS.
constexpr u64 DR6_RESERVED_ONE = 0x10000;
constexpr u64 RFLAGS_RF = 0x10000;

// Write and read faults that the zero-page workaround may take.
constexpr u32 PF_ERR_WRITE = 0x2;

// Unless the guest OS keeps its intercepts, the first #DE also ends the interception, and later
// ones go straight to the guest. The current one is still emulated.
void DivideError(u32 vcpu)
{
    if (!HvtGuestOsKeepsIntercepts()) {
        CaWin64EndPatchWindow();
        VtxSetExceptionIntercepts(vcpu, 0, 1u << VEC_DE);
    }
    EmulateInstruction(EMU_REASON_DE, VtxEmulationFlags());
}

void DebugException(u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    const u64 dr6 = r->GetDr6(vcpu), dr7 = r->GetDr7(vcpu);
    const u64 qualification = VmcsRead(VMCS_EXIT_QUALIFICATION);
    OutputToLog(0, "VtxCheckDRBreak uExitQualific is %x dr7 %p, uDr6 %p,  eip %p, vcpu %d", (u32)qualification,
                (void*)(uptr)dr7, (void*)(uptr)dr6, (void*)(uptr)r->GetRip(vcpu), (int)vcpu);
    // The guest debugger's breakpoints stop the VCPU; the guest sees nothing.
    if (GuestDebuggerDrHits(vcpu, qualification & DB_QUAL_BREAKPOINTS))
        return;
    // A qualification with none of these bits is only logged here; the #DB is still raised below.
    if (!(qualification & (DB_QUAL_BREAKPOINTS | DB_QUAL_SINGLE_STEP))) {
        OutputToLog(0, "VtxCheckDRBreak. Exit Qualification wasn't serviced. Eip=0x%p ExitQualifcation=0x%x",
                    (void*)(uptr)r->GetRip(vcpu), (u32)qualification);
    } else {
        bool setRf = false;
        for (u32 n = 0; n < 4; n++)
            if ((qualification >> n) & 1 && !((dr7 >> (17 + 4 * n)) & 1))
                setRf = true;
        if ((qualification & DB_QUAL_SINGLE_STEP) && (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER))
            GuestDebuggerHandleSS_(vcpu);
        if (setRf) {
            // RF suppresses instruction breakpoints for one instruction. It is set before the
            // raise so that the flags saved for the guest's handler carry it.
            SetGuestRflagsMasked(RFLAGS_RF, RFLAGS_RF, vcpu);
            OutputToLog(0, "set RF flag on cpu %d", (int)vcpu);
        }
    }
    // An intercepted #DB leaves DR6 unchanged, so its new value is built here: old B0-B3 are
    // dropped and the qualification merged in. 0xFFFF0FF0 with qualification 0x1 gives 0xFFFF0FF1.
    // An earlier BS bit stays set.
    RaiseDebugException(vcpu, (u32)((dr6 & ~0xFull) | DR6_RESERVED_ONE | qualification));
}

// The guest does not see this #NM: after the load it runs the same instruction again. Interrupts
// stay off during the load, and the result is checked once they are on again.
void DeviceNotAvailable()
{
    IrqDisableTagged("VtxExceptionHandler", __LINE__);
    const u32 failed = FpuLoadGuestState();
    IrqEnableTagged("VtxExceptionHandler", __LINE__);
    if (failed)
        MON_ABORT("PANIC@56.307.002");
}

void AlignmentCheck(u32 errorCode)
{
    if (++g_VtxAlignmentChecks == ALIGNMENT_CHECK_WARNING)
        OutputToLog(0, "VtxExceptionHandler: too many #AC. malicious guest?");
    RaiseException(VEC_AC, errorCode);
}

void PageFault(u32 vcpu, u32 errorCode)
{
    // For a page fault the exit qualification is the faulting linear address.
    u64 address = VmcsRead(VMCS_EXIT_QUALIFICATION);
    const u32 hacks = MonHackParam();
    if (((errorCode & PF_ERR_WRITE) && (hacks & HACK_PARAM_ZPT_WRITE)) ||
        (!(errorCode & PF_ERR_WRITE) && (hacks & HACK_PARAM_ZPT_READ))) {
        // The address goes in by pointer, so the steps below use whatever value the call leaves in
        // it.
        if (GuestHacksZptPageFault(&address, nullptr, errorCode & PF_ERR_WRITE)) {
            EventTraceAdd(vcpu, HvtTracePageFault, address, 0);
            return;
        }
    }
    u64 guestPage = 0;
    // Starts as the hardware's error code, which describes the shadow tables; the paging code can
    // change it through the pointer before it reaches the guest.
    u32 guestError = errorCode;
    const u32 outcome = PagingCacheHandleFault(address, &guestPage,
                                               errorCode & (PF_ACCESS_WRITE | PF_ACCESS_USER | PF_ACCESS_FETCH),
                                               &guestError);
    // Packs three values into one: page address from bit 12, outcome from bit 8, error code in the
    // low byte. Address 0x7FFE1234, outcome 3 and error 6 give 0x7FFE1306.
    EventTraceAdd(vcpu, HvtTracePageFault, (address & ~0xFFFull) | (u64)outcome << 8 | (errorCode & 0xFF), 0);
    TestStatPfReason(vcpu, outcome, errorCode);
    switch (outcome) {
    // The guest retries the access; an event still pending is delivered by the coming entry.
    case PF_RESULT_SUCCESSFUL:
    case PF_RESULT_WAS_MAPPED: return;
    // Counted, then handled like the other accesses the monitor serves.
    case PF_RESULT_PROT_AREA: TestStatProtectedAreaFault((u32)guestPage); [[fallthrough]];
    case PF_RESULT_MONITOR_SPACE:
    case PF_RESULT_INVALID_PHY_MEM:
        // The fault met an access the monitor serves: the event being
        // delivered, or the instruction.
        if (VtxVcpuControls[vcpu].uPendingIntInfo & VMX_INT_INFO_VALID)
            VtxEmulateIdtDelivery(vcpu);
        else
            EmulateInstruction(EMU_REASON_PF, VtxEmulationFlags());
        return;
    // The guest's own fault; RaisePageFault must not return, as the abort follows.
    case PF_RESULT_GENERATE_EXC: RaisePageFault(address, guestError);
    default: MON_ABORT("PANIC@56.306.881(%u)", outcome);
    }
}

} // namespace

// A #BP that the guest debugger does not claim is not reflected into the guest but ends in the
// abort.
void VtxCheckBpBreak(u32 vcpu)
{
    if (LogLevelOn(2))
        OutputToLog(2, "[VtxCheckBpBreak] at %d", (int)vcpu);
    if ((VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER) && GuestDebuggerHandleBP_(vcpu, -1, 0))
        return;
    // #BP is intercepted only while the guest debugger wants it.
    MON_ABORT("Not handled bp by guest debugger");
}

void VtxExceptionHandler()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 info = (u32)VmcsRead(VMCS_EXIT_INT_INFO);
    if (!(info & VMX_INT_INFO_VALID))
        MON_ABORT("PANIC@56.307.001");
    // The error-code field is meaningful only when its flag is set, so 0 stands in otherwise.
    const u32 errorCode = (info & VMX_INT_INFO_ERROR_CODE) ? (u32)VmcsRead(VMCS_EXIT_INT_ERROR) : 0;
    const u32 vector = info & VMX_INT_INFO_VECTOR;
    // Page faults are left out because PageFault adds its own entry with the address.
    if (vector != VEC_PF)
        EventTraceAdd(vcpu, HvtTraceInterrupt, vector, 0);
    g_HvtVcpuStatistics[vcpu].auHostException[vector % HVT_STAT_EXCEPTIONS]++;
    TestStatGuestExceptionIntercept(vector);
    switch (vector) {
    case VEC_DE: DivideError(vcpu); return;
    case VEC_DB: DebugException(vcpu); return;
    case VEC_BP: VtxCheckBpBreak(vcpu); return;
    // When the fix succeeds the guest runs the instruction again; otherwise it gets its #UD.
    case VEC_UD:
        if (KvmFixHypercallInsn())
            return;
        RaiseException(VEC_UD, 0);
    case VEC_NM: DeviceNotAvailable(); return;
    case VEC_GP:
        // A nonzero error code is passed on as the guest's own fault. With 0 the instruction may
        // be one the monitor has to carry out, so it is emulated.
        if (errorCode)
            RaiseException(VEC_GP, errorCode);
        EmulateInstruction(EMU_REASON_GP, 0);
        return;
    case VEC_PF: PageFault(vcpu, errorCode); return;
    case VEC_AC: AlignmentCheck(errorCode); return;
    default: MON_ABORT("PANIC@56.307.003(0x%x)", info);
    }
}

} // namespace Mon
