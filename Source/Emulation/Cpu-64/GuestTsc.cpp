#include "Emulation/Cpu-64/GuestTsc.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/Time/Tsc.h"

namespace Mon {

void WrGuestTsc(u64 value)
{
    TscState& ts = MonState.Tsc;
    const u32 vcpu = GetCurrentVcpuNumber();
    if (MonState.Param.bSyncTsc) {
        ts.uTscWriteVcpu = vcpu;
        ts.TscWriteValue = value;
        DpcEnqueueLocal(&ts.TscWriteDpc);
        return;
    }
    SetGuestTsc(vcpu, value);
    if (AtomicRead32(&ts.bNativeRdtscEnabled)) {
        AtomicWrite64(&ts.Vcpu[vcpu].u64AsyncGuestTSC, value);
        if (ts.bInvariantTsc) {
            MonStateShare[vcpu].TscGuestOffset = value - HwReadTsc();
            HvtSetTscOffset(vcpu);
        }
    }
}

namespace {

constexpr u64 CR4_TSD = 1ull << 2;

// The checks RDTSC and RDTSCP share, then the strictly increasing value.
u64 ReadGuestTscChecked(DcInstruction* instr, u32 vcpu)
{
    if (instr && (instr->uLock & DC_LOCK_PREFIX)) {
        if (LogLevelOn(1))
            OutputToLog(1, "RDTSCx: prefix lock is used");
        RaiseException(VEC_UD, 0);
    }
    const RegsVTable* r = g_pRegsVTable;
    if (r->GetCr4(vcpu) & CR4_TSD) {
        if (r->GetRflags(vcpu) & RFLAGS_VM) {
            OutputToLog(0, "RDTSCx: TSD=1 and V86");
            RaiseException(VEC_GP, 0);
        }
        const u32 cpl = GetGuestCpl(vcpu);
        if ((r->GetCr0(vcpu) & CR0_PE) && cpl > 0) {
            OutputToLog(0, "RDTSCx: TSD=1 and CPL=%u", cpl);
            RaiseException(VEC_GP, 0);
        }
    }
    GetTimeUsec(TIME_UPDATE_FORCED);
    TscState& ts = MonState.Tsc;
    const u64 t = GetGuestTscRaw(vcpu);
    if (MonState.Param.bSyncTsc) {
        u64 last = AtomicRead64(&ts.u64LastRdtsc);
        for (;;) {
            const u64 next = t > last ? t : last + 1;
            const u64 seen = __sync_val_compare_and_swap(&ts.u64LastRdtsc, last, next);
            if (seen == last)
                return next;
            last = seen;
        }
    }
    const u64 last = ts.aEmTsc[vcpu];
    const u64 next = t > last ? t : last + 1;
    ts.aEmTsc[vcpu] = next;
    return next;
}

} // namespace

u64 EmulateRdtsc(DcInstruction* instr, u32 vcpu)
{
    const u64 value = ReadGuestTscChecked(instr, vcpu);
    GuestGprWrite(vcpu, GPR_RAX, value & 0xFFFFFFFF);
    GuestGprWrite(vcpu, GPR_RDX, value >> 32);
    return value;
}

void Em_RDTSC_func(DcInstruction* instr) { EmulateRdtsc(instr, GetCurrentVcpuNumber()); }

void Em_RDTSCP_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!GuestHasRdtscp()) {
        if (LogLevelOn(1))
            OutputToLog(1, "RDTSCP is not available");
        RaiseException(VEC_UD, 0);
    }
    EmulateRdtsc(instr, vcpu);
    GuestGprWrite(vcpu, GPR_RCX, MonState.Vcpu[vcpu].MsrState.Guest.IA32_TSC_AUX & 0xFFFFFFFF);
}

} // namespace Mon
