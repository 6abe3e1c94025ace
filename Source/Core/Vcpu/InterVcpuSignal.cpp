#include "Core/Vcpu/InterVcpuSignal.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Diag/ProblemReport.h"
#include "Core/Vcpu/VcpuState.h"
#include "AtomicOps.h"

namespace Mon {

namespace {
// Looks at the acknowledgements at most this often, sleeping at the host
// between two looks.
constexpr u32 SIGNAL_CHECKS = 70;
constexpr u32 SIGNAL_DELAY_USEC = 1000;

// The receiver's state as a report reads it: its context, every segment
// cache current, and the guest state out of the VMCS or VMCB.
void SignalSaveFullState(u32 vcpu)
{
    SaveVcpuContext(vcpu);
    for (u32 seg = 0; seg < SEG_COUNT; seg++)
        SegCacheGet(vcpu, seg);
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST)
        g_HvtOps->SaveGuestState();
}
} // namespace

u32 InterVcpuSignalAll(u32 code)
{
    MonInterVcpuSignal& s = MonState.InterVcpuSignal;
    SpinLockAcquire(&s.Lock, "&MonState.InterVcpuSignal.Lock @ Core\\Vcpu:125");
    AtomicWrite32(&s.uPendingMask, 0);
    AtomicWrite32(&s.uCode, code);
    AtomicWrite32(&s.uPendingMask, AtomicRead32(&MonState.SmpData.uRunningMask) & ~(1u << GetCurrentVcpuNumber()));
    AtomicOr32(&MonState.MonPendingWork, MON_WORK_VCPU_SIGNAL);

    for (u32 check = 1; AtomicRead32(&s.uPendingMask) != 0 && check < SIGNAL_CHECKS; check++)
        DelayVcpuExecution(SIGNAL_DELAY_USEC);

    AtomicAnd32(&MonState.MonPendingWork, ~MON_WORK_VCPU_SIGNAL);
    SpinLockRelease(&s.Lock, "&MonState.InterVcpuSignal.Lock @ Core\\Vcpu:140");
    return AtomicRead32(&s.uPendingMask) != 0 ? 1 : 0;
}

void InterVcpuSignalProcess()
{
    MonInterVcpuSignal& s = MonState.InterVcpuSignal;
    u32 vcpu = GetCurrentVcpuNumber();
    u32 code = AtomicRead32(&s.uCode);
    AtomicAnd32(&s.uPendingMask, ~(1u << vcpu));
    switch (code) {
    case VCPU_SIGNAL_SAVE_CONTEXT:
        SaveVcpuContext(vcpu);
        return;
    case VCPU_SIGNAL_STOP:
        SignalSaveFullState(vcpu);
        SendCliHaltRequest();
        return;
    case VCPU_SIGNAL_WAIT_REPORT:
        SignalSaveFullState(vcpu);
        while (AtomicRead32(&s.uReportFlag))
            DelayVcpuExecution(SIGNAL_DELAY_USEC);
        return;
    }
}

} // namespace Mon
