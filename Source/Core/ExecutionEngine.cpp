#include "Core/ExecutionEngine.h"
#include "Core/IrqOff.h"
#include "Core/LowLevel.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"
#include "Core/TransitionTiming.h"
#include "Emulation/Cpu-64/Emulate.h"

namespace Mon {

namespace {
// RFLAGS bits the trap frame keeps for itself: TF, IF, IOPL, RF, VM, VIF,
// VIP and ID. The guest owns the others.
constexpr u64 FRAME_OWNED_RFLAGS = 0x3B3300;
} // namespace

// Offsets WorldSwitch.S writes.
MON_CHECK_OFFSET(WorldSwitchCtx, uRip, 0x00);
MON_CHECK_OFFSET(WorldSwitchCtx, uRax, 0x08);
MON_CHECK_OFFSET(WorldSwitchCtx, uRbx, 0x20);
MON_CHECK_OFFSET(WorldSwitchCtx, uRdi, 0x40);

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
