#include "Core/ExecutionEngine.h"
#include "Core/Abort.h"
#include "Core/AppCall.h"
#include "Core/CheckAsync.h"
#include "Core/Dpc.h"
#include "Core/HostMsr.h"
#include "Core/InterVcpuSignal.h"
#include "Core/IrqOff.h"
#include "Core/Log.h"
#include "Core/LowLevel.h"
#include "Core/MonitorInit.h"
#include "Core/MonitorState.h"
#include "Core/PhyPageCache.h"
#include "Core/PhysicalMem.h"
#include "Core/RealTime.h"
#include "Core/RegsVTable.h"
#include "Core/TransitionTiming.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Fpu/FpuState.h"
#include "AtomicOps.h"

namespace Mon {

// Offsets WorldSwitch.S writes.
MON_CHECK_OFFSET(WorldSwitchCtx, uRip, 0x00);
MON_CHECK_OFFSET(WorldSwitchCtx, uRax, 0x08);
MON_CHECK_OFFSET(WorldSwitchCtx, uRbx, 0x20);
MON_CHECK_OFFSET(WorldSwitchCtx, uRdi, 0x40);

namespace {

// RFLAGS bits the trap frame keeps for itself: TF, IF, IOPL, RF, VM, VIF,
// VIP and ID. The guest owns the others.
constexpr u64 FRAME_OWNED_RFLAGS = 0x3B3300;

// How long a pass of the least run loop waits at the host when nobody
// wakes the VCPU.
constexpr u32 RUN_LOOP_HALT_USEC = 10000;

// Least form of the run loop: no guest runs yet, so a pass does the VCPU's
// deferred work, answers the host's stop request, and waits at the host.
// PrepareStartGuest and its entry paths replace it.
MON_NORETURN void RunLoop()
{
    u32 n = GetCurrentVcpuNumber();
    // Every VCPU counts as started until the guest's STARTUP IPIs decide.
    MonStateShare[n].uVcpuMpState = VCPU_MP_STARTED;
    for (;;) {
        // Monitor IPIs that arrived meanwhile are taken here.
        IrqEnableTagged("PrepareStartGuest", __LINE__);
        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
            DpcProcessBlocking();
        if (AtomicRead32(&VcpuExecFlags[n].uAsyncWork) & VCPU_ASYNC_DPC)
            DpcProcessQueue();
        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_VCPU_SIGNAL)
            InterVcpuSignalProcess();
        // This VCPU holds no pointer into the range table or a handler
        // chain here, and empties its page cache when another VCPU asked.
        PhyMemQuiescentPoint();
        PhyPageCacheCheckFlushRequest();
        CheckAsyncEvents();
        volatile u64* events = AsyncEventWord();
        if (events && (AtomicRead64(events) & ASYNC_EVENT_STOP))
            SendStopGuestExec(1);
        IrqDisableTagged("PrepareStartGuest", __LINE__);
        SendHaltRequest(RUN_LOOP_HALT_USEC);
    }
}

} // namespace

// The guest's reset state, the debuggers' VCPUs, the state restore and the
// time start of native RDTSC join with the run loop.
void FirstStartInit()
{
    u32 n = GetCurrentVcpuNumber();
    AtomicWrite32(&MonState.pHypmonData->Vcpu[n].uRunState, VCPU_RUN_IN_MONITOR);
    SaveHostMsrs(n);
    IrqEnableTagged("FirstStartInit", 341);
    if (n == 0) {
        MonitorFirstStartInit();
        OutputToLog(0, "FirstStartInit is OK");
        if (MonState.Param.uGenAbort == 0)
            AbortRaw("Core\\ExecutionEngine", __LINE__, "PANIC@26.4");
        ServiceRTimerStart();
    } else {
        SYSTEM_VCPU& sys = MonState.System.Vcpu[n];
        if (AtomicRead32(&sys.uReqFlags) & VCPU_REQ_INIT)
            AtomicAnd32(&sys.uReqFlags, ~VCPU_REQ_INIT);
        if (AtomicRead32(&sys.uReqFlags) & VCPU_REQ_STARTUP)
            APICStartupVcpu(n);
    }
    IrqDisableTagged("FirstStartInit", 388);
    AtomicOr32(&MonState.SmpData.uRunningMask, 1u << n);
    FpuLoadGuestState();
}

extern "C" void FirstStartEntry()
{
    FirstStartInit();
    // No monitor frame is live yet: the chain head to restore is empty.
    MonSetJmp(&MonState.Vcpu[GetCurrentVcpuNumber()].RunLoopJmpCtx, 0);
    RunLoop();
}

// Least form: resumes at the run loop's restart context, which calls
// PrepareStartGuest on a fresh stack once the run loop exists.
void JumpToPrepareStartGuest()
{
    IrqDisableTagged("JumpToPrepareStartGuest", 29);
    u64 value;
    MonLongJmp(&MonState.Vcpu[GetCurrentVcpuNumber()].RunLoopJmpCtx, 1, &value);
}

void RestartRunLoop(u32 vcpu)
{
    if (MonState.Emulate.Cpu[vcpu].Interruptibility & INTERRUPTIBILITY_NMI)
        return;
    EmulateInstruction(EMULATE_REASON_RESTART, 0);
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    MonLongJmp(&vs->RunLoopJmpCtx, 1, &vs->uMonFrameChain);
}

void RestartRunLoopOnIf(u32 vcpu)
{
    if (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IF) {
        RestartRunLoop(vcpu);
        return;
    }
    MonStateShare[vcpu].bWaitForIf = 1;
}

// Least form: the RFLAGS copy in MON_STATE_SHARE comes with the run loop.
void SaveGuestFrameToRegs(u32 vcpu)
{
    TimingGuestExit(vcpu);
    const GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    g_pRegsVTable->SetRsp(vcpu, f->Rsp);
    g_pRegsVTable->SetRip(vcpu, f->Rip);
    u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    g_pRegsVTable->SetRflags(vcpu, (rflags & FRAME_OWNED_RFLAGS) | (f->Eflags & ~FRAME_OWNED_RFLAGS));
    MonStateShare[vcpu].bWaitForIf = 0;
}

// Least form: the monitor GDT's shadow slots come with the run loop.
void SyncGuestSegsToMonGdt() {}

// Least form: the report through the outer hypervisor's backdoor comes with
// the run loop.
void NotifyOuterHvState(u32) {}

} // namespace Mon
