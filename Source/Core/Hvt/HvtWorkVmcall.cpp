// The monitor calls of cooperating guest code: the VMCALL (VMMCALL) exit of
// both back ends and the tools gate's form of the same calls.
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Hvt.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Sare/Sare.h"
#include "Core/Diag/TestStat.h"
#include "Ca/Ziva.h"
#include "Core/Vcpu/VcpuState.h"

namespace Mon {

namespace {

enum VmcallNumber : u32 {
    VMCALL_UNKNOWN = 0,
    VMCALL_WRITE_CR3_OLD = 1,
    VMCALL_ABORT = 2,
    VMCALL_WRITE_TPR_IN_THUNK = 3,
    VMCALL_HYPERV_OLD = 4,
    VMCALL_WRITE_TPR_IN_THUNK_INLINE_OLD = 5,
    VMCALL_WRITE_CR3 = 6,
    VMCALL_WRITE_TPR_IN_THUNK_INLINE = 7,
    VMCALL_HYPERV = 8,
    VMCALL_NUMBERS = 9,
};

// VMCALL and VMMCALL are three bytes long.
constexpr u64 VMCALL_LENGTH = 3;
constexpr u32 CR3 = 3;

const char* const kVmcallNames[VMCALL_NUMBERS] = {
    "VMCALL unknown",
    "VMCALL_WRITE_CR3_OLD",
    "VMCALL_ABORT",
    "VMCALL_WRITE_TPR_IN_THUNK",
    "VMCALL_HYPERV_OLD",
    "VMCALL_WRITE_TPR_IN_THUNK_INLINE_OLD",
    "VMCALL_WRITE_CR3",
    "VMCALL_WRITE_TPR_IN_THUNK_INLINE",
    "VMCALL_HYPERV",
};

GuestSwitchStack* Frame(u32 vcpu) { return MonState.Vcpu[vcpu].pGuestFrame; }

void WriteCr3(u32 vcpu, u64 value)
{
    SetGuestCr3(value, vcpu);
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX)
        g_HvtVcpuStatistics[vcpu].auCrWrite[CR3]++;
}

void VmcallWriteCr3Old(u32 vcpu, u32) { WriteCr3(vcpu, Frame(vcpu)->uEbx); }
void VmcallWriteCr3(u32 vcpu, u32) { WriteCr3(vcpu, Frame(vcpu)->uEdi); }
void VmcallHyperv(u32, u32 number) { HvHypercall(number); }
void VmcallWriteTprInThunkInline(u32, u32) { ZivaWriteTprInThunkInline(); }

// A guest may end its own machine, never the monitor that serves the
// others: the request stops this VM through the host, which reports it as
// a failure, and the guest's two words are logged as numbers.
void VmcallAbort(u32 vcpu, u32)
{
    const GuestSwitchStack* f = Frame(vcpu);
    OutputToLog(0, "PANIC@56.111.22(%p,%p)", (void*)(uptr)f->uEbx, (void*)(uptr)f->uEcx);
    SendGuestAbort(f->uEbx, f->uEcx);
}

void VmcallUnknown(u32, u32 number)
{
    OutputToLog(0, "Unknown VMCALL #%u", number);
    RaiseException(VEC_UD, 0);
}

using VmcallHandler = void (*)(u32 vcpu, u32 number);

// By number; numbers at or beyond the table are unknown.
const VmcallHandler kVmcallHandlers[VMCALL_NUMBERS] = {
    VmcallUnknown,
    VmcallWriteCr3Old,
    VmcallAbort,
    VmcallUnknown,
    VmcallHyperv,
    VmcallUnknown,
    VmcallWriteCr3,
    VmcallWriteTprInThunkInline,
    VmcallHyperv,
};

// Steps shared by both entries: statistics, the privilege check and the
// call itself.
void ServeVmcall(u32 vcpu, u32 number)
{
    TestStatVmcall(vcpu, number);
    if (GetGuestCpl(vcpu) != 0)
        RaiseException(VEC_UD, 0);
    kVmcallHandlers[number < VMCALL_NUMBERS ? number : VMCALL_UNKNOWN](vcpu, number);
}

} // namespace

const char* VmcallName(u32 number) { return kVmcallNames[number < VMCALL_NUMBERS ? number : VMCALL_UNKNOWN]; }

void HvtPrintVmcallEvent(u64 number, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-call %u at %p", (u32)number, (void*)(uptr)rip);
}

void HvtHandleVmcall()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    RegCacheLoadRip(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    const u64 rip = r->GetRip(vcpu);
    const u64 next = GuestIn64BitCode(vcpu) ? rip + VMCALL_LENGTH : (u32)(rip + VMCALL_LENGTH);
    r->SetRip(vcpu, next);
    GuestSwitchStack* f = Frame(vcpu);
    EventTraceAdd(vcpu, HvtPrintVmcallEvent, (u32)f->uEax, next);
    if (g_Kvm.bEnabled) {
        KvmHypercall();
        return;
    }
    u32 number = (u32)f->uEax;
    // An older state image numbered these two the other way round.
    if (SareIsInvalidStatePossible()) {
        if (number == VMCALL_HYPERV_OLD)
            number = VMCALL_WRITE_TPR_IN_THUNK_INLINE_OLD;
        else if (number == VMCALL_WRITE_TPR_IN_THUNK_INLINE_OLD)
            number = VMCALL_HYPERV_OLD;
    }
    ServeVmcall(vcpu, number);
}

u32 HvtProcessVmcall()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    ServeVmcall(vcpu, (u32)Frame(vcpu)->uEdx);
    return 1;
}

} // namespace Mon
