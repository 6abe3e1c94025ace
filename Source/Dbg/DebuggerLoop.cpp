// The stay of a stopped VCPU: one loop owner serves the host, the others
// wait and run the tasks posted to them; then all leave together.
#include "Dbg/Debugger.h"
#include "Core/MonStateShare.h"

// Walks a stopped VCPU through its stay: DebuggerVcpuLoop moves its state forward with barriers,
// so that the VCPUs of the stop change phase together. LoopOwner picks the VCPU that runs
// DebuggerLoopCmd; a VCPU that finds it taken runs DebuggerLoopNonCmd, where it sleeps and looks
// for tasks. DebuggerVcpuExec posts a task into the target's record under that record's lock and
// waits for ExecDone, so the target has to be polling. Both loops end once the VCPU's own state is
// DBG_VCPU_CNT_PENDING, and DebuggerVcpuLeave then restores breakpoints and debug registers in a
// fixed order.
#define MON_SOURCE_FILE "Dbg\\DebuggerCommon"

namespace Mon {

namespace {

#define VCPU_LOCK(line) MON_LOCK_SITE_AT("&(&VcpuDebugger->Lock)->Lock", line)

bool HostCmdPending(Debugger* d) { return AtomicRead32(&d->HostBuffer->HostCmdPending[d->HostSlot]) != 0; }

} // namespace

void DebuggerVcpuLoop(VcpuDebugger* vd)
{
    DebuggerVcpuHandleEnterReason(vd);
    DLOG(DLOG_ENTER, "Vcpu %d stoped at IP %p", (int)vd->Vcpu, (void*)(uptr)vd->Ip);
    DebuggerStateSetAndWait(vd, DBG_VCPU_IN_LOOP, DBG_VCPU_STOPPED);
    DebuggerLoop(vd);
    // Marks are made before this VCPU gives up DBG_VCPU_CNT_PENDING, so the barrier below keeps
    // the others out of DebuggerVcpuLeave until they are in place.
    DebuggerVcpuCheckSwBp(vd);
    DebuggerStateSetAndWait(vd, DBG_VCPU_LEAVING, DBG_VCPU_CNT_PENDING);
    DebuggerVcpuLeave(vd);
}

void DebuggerLoop(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    if (AtomicCmpXchg32(&d->LoopOwner, 0, 1) != 0) {
        DebuggerLoopNonCmd(vd);
        return;
    }
    if (!AtomicRead32(&d->EventCount)) {
        DebuggerForceContinue(d);
    } else {
        d->LoopVcpu = vd->Vcpu;
        DebuggerLog(DLOG_DETAIL, "DebuggerLoop", __LINE__, "DebuggerLoopCmd vcpu %d", (int)vd->Vcpu);
        DebuggerLoopCmd(vd);
    }
    // DebuggerLoopNonCmd does not return while LoopOwner is 1, so this store is what lets the
    // waiting VCPUs go.
    AtomicCmpXchg32(&d->LoopOwner, 1, 0);
}

void DebuggerLoopCmd(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    DebuggerAttach(d);
    for (;;) {
        DebuggerVcpuSleep();
        // One branch runs per pass and events come first: with an event counted and a continue
        // pending, the event is processed and the continue is seen on a later pass.
        if (AtomicRead32(&d->EventCount)) {
            DLOG(DLOG_LOOP, "LoopCmd vcpu %d DBG_LOOP_EVENT", (int)vd->Vcpu);
            DebuggerLoopCmdEventProcess(vd);
        } else if (DebuggerVcpuStateGet(vd) == DBG_VCPU_CNT_PENDING) {
            DLOG(DLOG_LOOP, "LoopCmd vcpu %d DBG_LOOP_CONTINUE", (int)vd->Vcpu);
            DebuggerEventsClear(d);
            // The state stays DBG_VCPU_CNT_PENDING, from which the LEAVING step in
            // DebuggerVcpuLoop is a valid transition.
            return;
        } else if (HostCmdPending(d)) {
            DLOG(DLOG_LOOP, "LoopCmd vcpu %d DBG_LOOP_COMMAND", (int)vd->Vcpu);
            DebuggerLoopCmdNextCmd(vd);
        }
    }
}

void DebuggerLoopNonCmd(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    bool leave = false;
    for (;;) {
        DebuggerVcpuSleep();
        if (DebuggerVcpuStateGet(vd) == DBG_VCPU_CNT_PENDING) {
            DLOG(DLOG_DETAIL, "Loop vcpu %d DBG_LOOP_CONTINUE", (int)vd->Vcpu);
            leave = true;
        }
        // Looked at even after leave is set, as the loop owner can still post a task and would
        // wait for its ExecDone.
        if (AtomicRead32(&vd->ExecPending))
            DebuggerVcpuExecProcess(vd);
        if (leave) {
            if (!AtomicRead32(&d->LoopOwner))
                return;
            DLOG(DLOG_DETAIL, "Loop vcpu %d RESTARTED", (int)vd->Vcpu);
        }
    }
}

void DebuggerVcpuCheckSwBp(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    for (u32 i = 0; i < DBG_SW_BP_COUNT; i++) {
        DebuggerBpEntry* e = &d->SwEntries[i];
        if (e->Used && e->Address == vd->Ip) {
            DLOG(DLOG_DETAIL, "Vcpu %d should do int ss by bp %d at addr %p type %d", (int)vd->Vcpu, (int)i,
                 (void*)(uptr)e->Address, (int)e->Type);
            // The entry is marked for the breakpoint code, and StepOverBp tells DebuggerVcpuLeave
            // to start an internal single step.
            e->Blocked = 1;
            vd->StepOverBp = 1;
        }
    }
}

void DebuggerVcpuLeave(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    // Several VCPUs get here at once; the exchange from 1 to 0 lets one of them enable the
    // breakpoints again.
    if (AtomicCmpXchg32(&d->BpDisabled, 1, 0) == 1)
        DebuggerBpEnable(d);
    // The VCPU that enables the breakpoints is still LEAVING while it does so, hence none passes
    // this barrier before that is finished.
    DebuggerStateSetAndWait(vd, DBG_VCPU_LEFT, DBG_VCPU_LEAVING);
    d->Ops.DrStateWrite(vd->Vcpu, &vd->DrState);
    if (vd->StepOverBp) {
        // A step that already runs is not armed a second time, but the step over is still marked
        // active below.
        if (!AtomicRead32(&vd->bSSRunning)) {
            DLOG(DLOG_DETAIL, "Internal ss on vcpu %d, at IP %p", (int)vd->Vcpu, (void*)(uptr)vd->Ip);
            DLOG(DLOG_ENTER, "Internal ss on vcpu %d, at IP %p", (int)vd->Vcpu, (void*)(uptr)vd->Ip);
            d->Ops.TfSet(vd->Vcpu, 1);
            AtomicWrite32(&vd->bSSRunning, 1);
            AtomicWrite32(&vd->SsPending, 0);
            AtomicWrite32(&vd->Sleep, 0);
        }
        vd->StepOverActive = 1;
        vd->StepOverBp = 0;
    }
    if (d->Ops.PrepareAddress)
        d->Ops.PrepareAddress(vd->Ip);
    DebuggerStateSetAndWait(vd, DBG_VCPU_RUNNING, DBG_VCPU_LEFT);
}

void DebuggerAttach(Debugger* d)
{
    if (AtomicCmpXchg32(&d->Attached, 0, 1) != 0) {
        DLOG(DLOG_ATTACH, "Debugger already attached");
        return;
    }
    DLOG(DLOG_ATTACH, "Debugger try attach");
    DbgWatchdogTimersDisable();
    d->Ops.Attach();
    // The calling VCPU may be among these; DebuggerVcpuExec runs its task directly.
    for (VcpuDebugger* vd = DebuggerVcpuNextInLoop(d, nullptr); vd; vd = DebuggerVcpuNextInLoop(d, vd))
        DebuggerVcpuExec(d, DBG_EXEC_ATTACH, vd->Vcpu, nullptr);
}

i32 DebuggerVcpuExec(Debugger* d, u32 task, u32 vcpu, void* context)
{
    if (vcpu >= MAX_VCPUS)
        return DBG_STATUS_INVALID;
    VcpuDebugger* t = &d->Vcpus[vcpu];
    const u32 state = DebuggerVcpuStateGet(t);
    // States are single bits, so one mask tests both. In another state the target may not be
    // polling, and the wait below has no time limit.
    if (!(state & (DBG_VCPU_STOPPED | DBG_VCPU_IN_LOOP))) {
        DLOG(DLOG_ERROR, "DebuggerVcpuExec FAILED: vcpu %p - %d in state %d", (void*)t, (int)vcpu, (int)state);
        return 1;
    }
    DLOG(DLOG_DETAIL, "%s params %d %x %p", "DebuggerVcpuExec", (int)vcpu, task, context);
    DebuggerLockTake(&t->Lock, VCPU_LOCK(785), "DebuggerVcpuExec", 785);
    t->ExecTask = task;
    t->ExecContext = context;
    AtomicWrite32(&t->ExecDone, 0);
    t->ExecResult = 0;
    // Set last, after the task, context and cleared result, because DebuggerVcpuExecProcess first
    // tests it without the lock.
    AtomicWrite32(&t->ExecPending, 1);
    DebuggerLockDrop(&t->Lock, VCPU_LOCK(793));
    // Nobody else would pick up the caller's own task. This path returns 0 and leaves the task's
    // result in ExecResult.
    if (vcpu == GetCurrentVcpuNumber()) {
        DebuggerVcpuExecProcess(t);
        return 0;
    }
    for (;;) {
        DebuggerVcpuSleep();
        DebuggerLockTake(&t->Lock, VCPU_LOCK(800), "DebuggerVcpuExec", 800);
        if (AtomicRead32(&t->ExecDone)) {
            const i32 r = t->ExecResult;
            DebuggerLockDrop(&t->Lock, VCPU_LOCK(803));
            return r;
        }
        DebuggerLockDrop(&t->Lock, VCPU_LOCK(806));
    }
}

void DebuggerVcpuExecProcess(VcpuDebugger* vd)
{
    if (!AtomicRead32(&vd->ExecPending))
        return;
    Debugger* d = vd->Owner;
    DebuggerLockTake(&vd->Lock, VCPU_LOCK(750), "DebuggerVcpuExecProcess", 750);
    // Tested again under the lock, since the first test was made without it.
    if (AtomicRead32(&vd->ExecPending)) {
        AtomicWrite32(&vd->ExecPending, 0);
        DLOG(DLOG_DETAIL, "exec task %x, vcpu %d, ctx %p", vd->ExecTask, (int)vd->Vcpu, vd->ExecContext);
        // The lock is held while the task runs, so DebuggerVcpuStateGet for this VCPU waits until
        // the task ends. The flag bit selects the internal tasks and is removed from the number.
        const i32 r = (vd->ExecTask & DBG_EXEC_INTERNAL)
                          ? DebuggerVcpuInternalExec(vd, vd->ExecTask & ~DBG_EXEC_INTERNAL)
                          : d->Ops.ExecDispatcher(vd->ExecTask, vd->Vcpu, vd->ExecContext);
        vd->ExecResult = r;
        AtomicWrite32(&vd->ExecDone, 1);
    }
    DebuggerLockDrop(&vd->Lock, VCPU_LOCK(764));
}

i32 DebuggerVcpuInternalExec(VcpuDebugger* vd, u32 task)
{
    Debugger* d = vd->Owner;
    if (task == 1) {
        d->Ops.VcpuAttach(vd->Vcpu);
        return 0;
    }
    if (task == 2) {
        d->Ops.VcpuDetach(vd->Vcpu);
        return 0;
    }
    return 2;
}

} // namespace Mon
