// The event queue of a stopped instance: host commands and stop
// notifications, processed newest first by the loop owner; while one stop
// notification is handled the others are set aside.
#include "Dbg/Debugger.h"
#include "Core/MonStateShare.h"
#include "Std/Runtime.h"

// Turns commands and stops into queued events and runs them one at a time. DebuggerEventVcpuCreate
// copies a command into a pool event and puts it on d->Events; DebuggerLoopCmdEventProcess takes
// it off, calls the handler for its type, sends the command on and frees the event. List changes
// and EventCount updates happen under d->Lock, which is dropped before a handler runs. A link that
// points to itself marks an event that is on no list.
#define MON_SOURCE_FILE "Dbg\\DebuggerCommon"

namespace Mon {

namespace {

// Rows are not sorted by their first number, so DebuggerCmdDescFind compares Type instead of
// indexing.
constexpr DebuggerCmdDesc DebuggerCmdDescTable[DBG_CMD_COUNT] = {
    {11, 12, 1}, {13, 11, 5}, {12, 10, 5}, {15, 9, 1}, {0, 6, 4}, {1, 6, 2}, {2, 6, 0},
    {3, 6, 0},   {4, 6, 0},   {5, 6, 0},   {6, 6, 0}, {7, 6, 0}, {8, 6, 0}, {9, 6, 0},
    {10, 6, 2},  {16, 6, 0},  {14, 4, 0},  {17, 4, 0}, {18, 4, 0},
};

#define INSTANCE_LOCK(line) MON_LOCK_SITE_AT("&(&Debugger->Lock)->Lock", line)

DebuggerEvent* EventOf(ListLink* l) { return LIST_ELEMENT(l, DebuggerEvent, Link); }

// Queues a copy of cmd for vd and gives cmd back; the copy failing is fatal.
void QueueCopy(VcpuDebugger* vd, DebuggerCmd* cmd)
{
    Debugger* d = vd->Owner;
    DebuggerEvent* ev = DebuggerEventVcpuCreate(vd, cmd);
    DebuggerCmdRelease(d, cmd);
    if (!ev)
        DFATAL("DebuggerVcpuEventCreate FAILURE2");
}

} // namespace

const DebuggerCmdDesc* DebuggerCmdDescFind(u32 type)
{
    for (const DebuggerCmdDesc& r : DebuggerCmdDescTable)
        if (r.Type == type)
            return &r;
    return nullptr;
}

u32 DebuggerCmdClassGet(u32 type)
{
    const DebuggerCmdDesc* r = DebuggerCmdDescFind(type);
    return r ? r->Class : 0;
}

// Returns null for a type without a descriptor or when the pool is empty. On success the event is
// already queued, so callers must not insert it again; cmd stays theirs to release.
DebuggerEvent* DebuggerEventVcpuCreate(VcpuDebugger* vd, const DebuggerCmd* cmd)
{
    Debugger* d = vd->Owner;
    const DebuggerCmdDesc* desc = DebuggerCmdDescFind((u32)cmd->Body.Type);
    if (!desc) {
        DLOG(DLOG_ERROR, "DebuggerCmdDescFind returns 0 for type %d", cmd->Body.Type);
        return nullptr;
    }
    auto* ev = static_cast<DebuggerEvent*>(DbgPoolAlloc(&d->Pool, sizeof(DebuggerEvent)));
    if (!ev) {
        DFATAL("DebuggerEventVcpuCreate alloc event failed");
        return nullptr;
    }
    memset(ev, 0, sizeof *ev);
    ev->Link.pNext = ev->Link.pPrev = &ev->Link;
    ev->Vd = vd;
    memcpy(&ev->Cmd, cmd, sizeof ev->Cmd);
    ev->Class = desc->Class;
    // Kept by value so that later tests of the flags need no table search.
    ev->Desc = *desc;
    DLOG(DLOG_DETAIL, "Create ev %p type %d", (void*)ev, ev->Cmd.Body.Type);
    DebuggerEventInsert(d, ev);
    return ev;
}

void DebuggerEventInsert(Debugger* d, DebuggerEvent* ev)
{
    DLOG(DLOG_EVENT, "Insert Event type %d", ev->Cmd.Body.Type);
    DebuggerLockTake(&d->Lock, INSTANCE_LOCK(1249), "DebuggerEventInsert", 1249);
    // Insertion and removal both work at the head: after A, B, C the loop gets C, then B, then A.
    ListInsertHead(&d->Events, &ev->Link);
    AtomicAdd32(&d->EventCount, 1);
    DebuggerLockDrop(&d->Lock, INSTANCE_LOCK(1254));
}

DebuggerEvent* DebuggerEventRemove(Debugger* d)
{
    DebuggerLockTake(&d->Lock, INSTANCE_LOCK(1315), "DebuggerEventRemove", 1315);
    DebuggerEvent* ev = nullptr;
    if (!ListIsEmpty(&d->Events)) {
        ev = EventOf(d->Events.pNext);
        AtomicAdd32(&d->EventCount, (u32)-1);
        ListRemove(&ev->Link);
        // Lets DebuggerEventRelease see that the event is off the list and skip a second removal.
        ev->Link.pNext = ev->Link.pPrev = &ev->Link;
    }
    DebuggerLockDrop(&d->Lock, INSTANCE_LOCK(1323));
    if (ev)
        DLOG(DLOG_EVENT, "Remove Event type %d", ev->Cmd.Body.Type);
    return ev;
}

void DebuggerEventRelease(DebuggerEvent* ev)
{
    Debugger* d = ev->Vd->Owner;
    DebuggerLockTake(&d->Lock, INSTANCE_LOCK(1301), "DebuggerEventRelease", 1301);
    if (ev->Link.pNext != &ev->Link)
        ListRemove(&ev->Link);
    DebuggerLockDrop(&d->Lock, INSTANCE_LOCK(1303));
    DbgPoolFree(&d->Pool, ev);
}

void DebuggerEventsClear(Debugger* d)
{
    while (DebuggerEvent* ev = DebuggerEventRemove(d)) {
        DLOG(DLOG_DETAIL, "Drop ev %p type %d", (void*)ev, ev->Cmd.Body.Type);
        DebuggerEventRelease(ev);
    }
}

// The event being processed has already been removed, so it is not set aside with the others.
// Commands without the stop flag stay queued and can still be processed.
void DebuggerStopEventsSave(Debugger* d)
{
    DebuggerLockTake(&d->Lock, INSTANCE_LOCK(1563), "DebuggerStopEventsSave", 1563);
    for (ListLink* l = d->Events.pNext; l != &d->Events;) {
        // Fetched first, because moving the event rewrites its link to point into SavedStopEvents.
        ListLink* next = l->pNext;
        DebuggerEvent* ev = EventOf(l);
        if (ev->Desc.Flags & DBG_DESC_STOP_EVENT) {
            DLOG(DLOG_STOPEV, "DebuggerStopEventsSave event %p type %d, vcpu %d", (void*)ev, ev->Cmd.Body.Type,
                 (int)GetCurrentVcpuNumber());
            ListRemove(l);
            AtomicAdd32(&d->EventCount, (u32)-1);
            // Tail insertion keeps the order: E3, E2, E1 are saved as E3, E2, E1. Saved events do
            // not count in EventCount until restored.
            ListInsertTail(&d->SavedStopEvents, l);
        }
        l = next;
    }
    DebuggerLockDrop(&d->Lock, INSTANCE_LOCK(1579));
}

// Moves head to tail, which keeps the saved order and puts it behind what is queued: C in Events
// with E3, E2 saved becomes C, E3, E2, so C is processed first.
void DebuggerStopEventsRestore(Debugger* d)
{
    DebuggerLockTake(&d->Lock, INSTANCE_LOCK(1546), "DebuggerStopEventsRestore", 1546);
    while (!ListIsEmpty(&d->SavedStopEvents)) {
        ListLink* l = d->SavedStopEvents.pNext;
        DebuggerEvent* ev = EventOf(l);
        DLOG(DLOG_STOPEV, "DebuggerStopEventsRestore event %p type %d, vcpu %d", (void*)ev, ev->Cmd.Body.Type,
             (int)GetCurrentVcpuNumber());
        ListRemove(l);
        ListInsertTail(&d->Events, l);
        AtomicAdd32(&d->EventCount, 1);
    }
    DebuggerLockDrop(&d->Lock, INSTANCE_LOCK(1555));
}

void DebuggerLoopCmdEventProcess(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    DebuggerEvent* ev = DebuggerEventRemove(d);
    if (!ev)
        return;
    if (ev->Desc.Flags & DBG_DESC_STOP_EVENT)
        DebuggerStopEventsSave(d);
    // Copied out because the type is needed again after the event has been freed.
    const i32 type = ev->Cmd.Body.Type;
    // A detach drops whatever else is queued; its own event is already off the list and stays
    // valid for the handler.
    if (type == DBG_CMD_DETACH)
        DebuggerEventsClear(d);
    else if (type < 0 || type >= DBG_CMD_COUNT)
        DFATAL("Invalid cmd %d, ev %p", type, (void*)ev);
    d->CmdHandlers[type](d, ev);
    DebuggerUserCmdSendRcv(d, &ev->Cmd, 0);
    DebuggerEventRelease(ev);
    if (type == DBG_CMD_DETACH && AtomicRead32(&d->Reattach))
        DebuggerReattachComplete(d);
}

// Returns 0 when no step was running on this VCPU and 1 when the step was the debugger's own,
// whether or not the host is told.
i32 DebuggerVcpuHandleSS(VcpuDebugger* vd)
{
    if (!AtomicRead32(&vd->bSSRunning))
        return 0;
    Debugger* d = vd->Owner;
    DebuggerCmd* cmd = DebuggerCmdCreate(d);
    // Read before the step state is reset, since it decides below whether a notification is due.
    const u32 requested = vd->SsRequested;
    // With the trap flag left set the processor would trap again after the next instruction.
    d->Ops.TfSet(vd->Vcpu, 0);
    // Also switches off the early exit in DebuggerEnter that lets a VCPU leave for its step.
    vd->bSSRunning = 0;
    vd->SsPending = 0;
    vd->SsRequested = 0;
    vd->StepOverActive = 0;
    // A step nobody asked to hear about ends silently, and the unused command goes back.
    if (!requested) {
        DebuggerCmdRelease(d, cmd);
        return 1;
    }
    cmd->Body.Type = DBG_CMD_NOTIFY_SS;
    cmd->Body.Vcpu = vd->Vcpu;
    cmd->Body.Status = DebuggerVcpuReadRegisters(d, DbgMsgAt(&cmd->Body, DBG_REGS_OFFSET), vd->Vcpu);
    QueueCopy(vd, cmd);
    return 1;
}

// Queued like a host command, so the check runs from the event loop and not directly in the enter
// path.
void DebuggerVcpuCheckMode(VcpuDebugger* vd)
{
    DebuggerCmd* cmd = DebuggerCmdCreate(vd->Owner);
    cmd->Body.Type = DBG_CMD_CHECK_MODE;
    cmd->Body.Status = 0;
    QueueCopy(vd, cmd);
}

// Carries no registers, unlike the breakpoint and single-step notifications.
void DebuggerVcpuUserBreak(VcpuDebugger* vd)
{
    DebuggerCmd* cmd = DebuggerCmdCreate(vd->Owner);
    cmd->Body.Type = DBG_CMD_NONE;
    cmd->Body.Status = 0;
    QueueCopy(vd, cmd);
}

} // namespace Mon
