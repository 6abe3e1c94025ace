// Entering an instance: the stop of every VCPU, one enter reason handled
// per stop, and the breakpoint and single-step notifications it makes.
#include "Dbg/Debugger.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Hw.h"

// Brings the VCPUs of one debugger instance to a common stop and turns one VCPU's reason into an
// event. DebuggerEnter decides whether a VCPU takes part, queues it on EnterReasons and repeats
// DebuggerVcpuEnterWait until that list is empty or a single step has to run. Each round moves the
// VCPU from ENTERING through GATHERED to STOPPED, picks one CurrentEnterReason under d->Lock and
// runs DebuggerVcpuLoop. DebuggerVcpuHandleEnterReason lets just the owner of that reason act on
// it, and the EnterResult it stores becomes DebuggerEnter's return value.
#define MON_SOURCE_FILE "Dbg\\DebuggerCommon"

namespace Mon {

namespace {

#define INSTANCE_LOCK MON_LOCK_SITE("&(&Debugger->Lock)->Lock")

// Asks for the VCPUs in a state other than the three named ones. A zero mask ends the gathering
// loop in DebuggerVcpuEnterWait.
u32 MissingMask(Debugger* d)
{
    return DebuggerVcpuMaskInState(d, ~(DBG_VCPU_NONE | DBG_VCPU_ENTERING | DBG_VCPU_GATHERED) & 0x1FF);
}

} // namespace

// Slot n becomes bit 0x10 << n, so slot 2 gives DBG_REASON_HWBP | 0x40, which
// DebuggerBpNumByEnterReason turns back into 2. The slot is ignored for software breakpoints.
u32 DebuggerEnterReasonByBpParams(i32 slot, u32 hardware)
{
    if (!hardware)
        return DBG_REASON_SWBP;
    if (slot >= 0 && slot < 4)
        return DBG_REASON_HWBP | (0x10u << slot);
    DFATAL("invalid parameter (%d)", slot);
    return 2;
}

// The lowest slot bit wins: with 0x10 and 0x40 both set the result is 0.
i32 DebuggerBpNumByEnterReason(u32 reason)
{
    for (i32 n = 0; n < 4; n++)
        if (reason & (0x10u << n))
            return n;
    DFATAL("DebuggerBpNumByEnterReason oups");
    return -1;
}

u32 DebuggerEnter(Debugger* d, u32 vcpu, u32 reason, void* context)
{
    if (!AtomicRead32(&d->Initialised) || vcpu >= MAX_VCPUS)
        return 0;
    DLOG(DLOG_ENTER, "ENTER");
    VcpuDebugger* vd = &d->Vcpus[vcpu];
    DebuggerSleepStat[vcpu].LastTsc = HwReadTsc();
    AtomicWrite32(&vd->Sleep, 0);
    DLOG(DLOG_ENTER, "VcpuDebugger->Sleep=0 for %d", (int)vcpu);
    // Counted before the wait on EnterBlock, so a VCPU held there already shows in PendingEnters.
    // A refused entry still reaches the decrement at the end.
    AtomicAdd32(&d->PendingEnters, 1);
    while (AtomicRead32(&d->EnterBlock)) {
        DLOG(DLOG_DETAIL, "Someone tries to enter pendcnt %x, block %x", d->PendingEnters, d->EnterBlock);
        DebuggerVcpuSleep();
    }
    vd->Reason = 0;
    AtomicWrite32(&vd->ReasonProcessed, 0);
    vd->EnterResult = 0;
    // Read again because Initialised may have changed while this VCPU was held by EnterBlock.
    bool enter = AtomicRead32(&d->Initialised) != 0;
    if (enter && (reason & DBG_REASON_WAIT_HOST))
        DebuggerWaitAsyncRequest(d);
    if (enter && ((AtomicRead32(&d->Flags) & 2) ||
                  ((reason & DBG_REASONS_NEED_ATTACH) && !AtomicRead32(&d->Attached)))) {
        DLOG(DLOG_ENTER, "bShouldIEnter=FALSE");
        enter = false;
    }
    if (enter) {
        if (DebuggerCheckAsyncRequest(d))
            reason |= DBG_REASON_USER;
        // Just the VCPU that moves StopRequested from 0 to 1 records FirstReason; later ones join
        // the same stop.
        if ((reason & DBG_REASONS_STOP) && AtomicCmpXchg32(&d->StopRequested, 0, 1) == 0)
            d->FirstReason = reason;
        vd->Reason = reason;
        // A reason outside DBG_REASONS_STOP does not start a stop, but its VCPU still enters when
        // another one has requested it.
        if (!AtomicRead32(&d->StopRequested)) {
            DLOG(DLOG_ENTER, "bShouldIEnter=FALSE");
            enter = false;
        }
    }
    if (enter) {
        vd->EnterContext = context;
        DebuggerLockTake(&d->Lock, INSTANCE_LOCK, __func__, __LINE__);
        // A link pointing to itself means the VCPU is not queued; inserting a queued link again
        // would corrupt the list.
        if (vd->ReasonLink.pNext == &vd->ReasonLink) {
            DLOG(DLOG_ENTER, "Add enter reason %p type %x, for %d", (void*)vd, vd->Reason, (int)vcpu);
            ListInsertHead(&d->EnterReasons, &vd->ReasonLink);
        }
        DebuggerLockDrop(&d->Lock, INSTANCE_LOCK);
        for (;;) {
            DebuggerVcpuEnterWait(vd);
            // The step can execute only after this VCPU has left, so this exit comes before the
            // look at EnterReasons and ignores what is still queued there.
            if (AtomicRead32(&vd->bSSRunning) && AtomicRead32(&vd->ReasonProcessed)) {
                DLOG(DLOG_ENTER, "SS running and reason processed so exit");
                break;
            }
            // Sleep is both flag and counter: nonzero parks the VCPU here, and each nap adds one
            // towards the fatal limit. Another VCPU setting Gathering ends the parking, and the
            // continue joins that new round.
            if (AtomicRead32(&vd->Sleep)) {
                DLOG(DLOG_ENTER, "Sleeping...");
                while (!AtomicRead32(&d->Gathering)) {
                    DebuggerVcpuSleep();
                    if (AtomicAdd32(&vd->Sleep, 1) + 1 > DBG_PARK_SLEEPS_MAX)
                        DFATAL("Vcpu exceed sleep count max");
                }
                DLOG(DLOG_ENTER, "waking up...");
                AtomicWrite32(&vd->Sleep, 0);
                DLOG(DLOG_ENTER, "VcpuDebugger->Sleep=0 for %d", (int)vcpu);
                continue;
            }
            DebuggerLockTake(&d->Lock, INSTANCE_LOCK, __func__, __LINE__);
            // A round takes one reason off the list, so any left over need another full round.
            const bool more = !ListIsEmpty(&d->EnterReasons);
            DebuggerLockDrop(&d->Lock, INSTANCE_LOCK);
            if (!more)
                break;
        }
    }
    const u32 result = (u32)vd->EnterResult;
    vd->EnterResult = 0;
    vd->Reason = 0;
    AtomicWrite32(&vd->ReasonProcessed, 0);
    DebuggerSleepStat[vcpu].LastTsc = 0;
    AtomicAdd32(&d->PendingEnters, (u32)-1);
    DLOG(DLOG_ENTER, "EXIT %d", (int)result);
    return result;
}

// EntryGuard is per VCPU: an entry nested inside a running one on the same VCPU returns 0 instead
// of recursing, while other VCPUs enter freely.
u32 DebuggerEnterOnce(Debugger* d, u32 vcpu, u32 reason, void* context)
{
    if (vcpu >= MAX_VCPUS)
        return 0;
    volatile u32* guard = &d->Vcpus[vcpu].EntryGuard;
    if (AtomicCmpXchg32(guard, 0, 1) != 0)
        return 0;
    const u32 r = DebuggerEnter(d, vcpu, reason, context);
    AtomicCmpXchg32(guard, 1, 0);
    return r;
}

void DebuggerVcpuEnterWait(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    DLOG(DLOG_DETAIL, "DebuggerVcpuEnterWait vcpu %d, reason %x", (int)vd->Vcpu, vd->Reason);
    DLOG(DLOG_ENTER, "ENTER");
    DebuggerVcpuStateSet(vd, DBG_VCPU_ENTERING);
    vd->MonStack = vd->Vcpu < MAX_VCPUS ? (u64)(uptr)g_MonBufPtrs.pMonitorStack[vd->Vcpu] : 0;
    // The first VCPU to set Gathering leads the round: it alone calls ForceEnter and clears the
    // flag afterwards.
    const bool gatherer = AtomicCmpXchg32(&d->Gathering, 0, 1) == 0;
    // VCPUs that run guest code or wait at the host are brought in by the
    // back end; one that stays away is reported, never fatal: it may be
    // held at the host for a long time.
    for (u32 pass = 1;; pass++) {
        const u32 missing = MissingMask(d);
        if (!missing)
            break;
        if (pass % DBG_WAIT_PASSES == 0)
            DebuggerStatePrint(d, false);
        if (gatherer) {
            if (d->Ops.ForceEnter)
                d->Ops.ForceEnter(missing);
            DebuggerVcpuSleep();
        }
        DebuggerVcpuSleep();
    }
    if (gatherer)
        AtomicWrite32(&d->Gathering, 0);
    // Cleared once the VCPUs are in, so that the next stop reason can win the 0 to 1 change again
    // and record its own FirstReason.
    AtomicCmpXchg32(&d->StopRequested, 1, 0);
    // The debug registers are saved before DebuggerBpDisable runs and written back after the move
    // to STOPPED.
    d->Ops.DrStateRead(vd->Vcpu, &vd->DrState);
    DebuggerStateSetAndWait(vd, DBG_VCPU_GATHERED, DBG_VCPU_ENTERING);
    // Every gathered VCPU comes through here, but the exchange lets one of them do the disabling.
    if (AtomicCmpXchg32(&d->BpDisabled, 0, 1) == 0)
        DebuggerBpDisable(d);
    DebuggerLockTake(&d->Lock, INSTANCE_LOCK, __func__, __LINE__);
    // The first VCPU to get the lock picks the reason; the others find CurrentEnterReason set and
    // leave the list alone.
    if (!ListIsEmpty(&d->EnterReasons) && !d->CurrentEnterReason) {
        ListLink* l = d->EnterReasons.pNext;
        ListRemove(l);
        // Makes the link point to itself again, which is what DebuggerEnter tests before queueing.
        ListInit(l);
        d->CurrentEnterReason = LIST_ELEMENT(l, VcpuDebugger, ReasonLink);
        DLOG(DLOG_ENTER, "Get enter reason %p type %x to process", (void*)d->CurrentEnterReason,
             d->CurrentEnterReason->Reason);
    }
    DebuggerLockDrop(&d->Lock, INSTANCE_LOCK);
    DebuggerStateSetAndWait(vd, DBG_VCPU_STOPPED, DBG_VCPU_GATHERED);
    d->Ops.DrStateWrite(vd->Vcpu, &vd->DrState);
    DebuggerVcpuLoop(vd);
    DLOG(DLOG_ENTER, "LEAVE");
}

void DebuggerVcpuHandleEnterReason(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    vd->Ip = d->Ops.IpGet(vd->Vcpu);
    DebuggerLockTake(&d->Lock, INSTANCE_LOCK, __func__, __LINE__);
    VcpuDebugger* r = d->CurrentEnterReason;
    if (!r) {
        DebuggerLockDrop(&d->Lock, INSTANCE_LOCK);
        DLOG(DLOG_ENTER, "Nothing to process enter reason is NULL");
        return;
    }
    if (r != vd) {
        DebuggerLockDrop(&d->Lock, INSTANCE_LOCK);
        DLOG(DLOG_ENTER, "Enter reason %p is for %d not for %d", (void*)r, (int)r->Vcpu, (int)vd->Vcpu);
        return;
    }
    // Emptied under the lock so that the next round can pick another reason.
    d->CurrentEnterReason = nullptr;
    DebuggerLockDrop(&d->Lock, INSTANCE_LOCK);
    if (AtomicCmpXchg32(&r->ReasonProcessed, 0, 1) != 0)
        return;
    DLOG(DLOG_ENTER, "Processed enter reason %p type %x", (void*)r, r->Reason);
    vd->EnterResult = 0;
    const u32 b = r->Reason;
    i32 result = 0;
    // The first match wins. DebuggerEnter may have added DBG_REASON_USER to a breakpoint reason;
    // then the breakpoint alone is handled.
    if (b & (DBG_REASON_HWBP | DBG_REASON_SWBP | DBG_REASON_FASTBP)) {
        result = DebuggerVcpuHandleBP(vd, b);
    } else if (b & DBG_REASON_SS) {
        result = DebuggerVcpuHandleSS(vd);
    } else if (b & DBG_REASON_MODE) {
        DebuggerVcpuCheckMode(vd);
        result = 1;
    } else if (b & DBG_REASON_USER) {
        DebuggerVcpuUserBreak(vd);
        result = 1;
    }
    vd->EnterResult = result;
}

i32 DebuggerVcpuHandleBP(VcpuDebugger* vd, u32 b)
{
    Debugger* d = vd->Owner;
    DebuggerCmd* cmd = DebuggerCmdCreate(d);
    if (!cmd)
        return 0;
    DebuggerBpEntry* e = nullptr;
    if (b & DBG_REASON_FASTBP) {
        e = DebuggerBpLookupExecByAddr(d, vd->Ip);
    } else if (b & DBG_REASON_HWBP) {
        e = DebuggerBpTableLookupByNum(&d->HwTable, (u32)DebuggerBpNumByEnterReason(b));
    } else {
        // The one-byte breakpoint instruction leaves the instruction pointer behind itself: a hit
        // at 0x1000 arrives as 0x1001 and is set back, or the lookup by address would miss.
        if (AtomicRead32(&d->Flags) & 1) {
            vd->Ip -= 1;
            d->Ops.IpSet(vd->Vcpu, vd->Ip);
        }
        e = DebuggerBpTableLookupByAddr(&d->SwTable, vd->Ip);
    }
    if (e && e->Type == 0 && e->Address != vd->Ip)
        DFATAL("invalid bp address (%p) (%p) execaddr (%p)", (void*)e, (void*)(uptr)e->Address, (void*)(uptr)vd->Ip);
    // The resume flag keeps an execution breakpoint from firing again on the same instruction when
    // the guest continues.
    if (b & DBG_REASON_HWBP)
        d->Ops.RfSet(vd->Vcpu, 1);
    DebuggerCmdBody* m = &cmd->Body;
    m->Type = DBG_CMD_NOTIFY_BP;
    m->Vcpu = vd->Vcpu;
    m->Status = DebuggerVcpuReadRegisters(d, DbgMsgAt(m, DBG_REGS_OFFSET), vd->Vcpu);
    if (e) {
        DbgMsgSet<u8>(m, 12, (u8)e->Type);
        // The fields are packed without padding: one byte at 12, eight at 13, four at 21. With no
        // entry found the notification goes out without them.
        DbgMsgSet<u64>(m, 13, e->Address);
        DbgMsgSet<u32>(m, 21, e->Length);
        u64 content = 0;
        // Capped to the size of content; a 16-byte breakpoint reads 8 bytes. The value serves the
        // trace alone.
        const u32 len = e->Length <= 8 ? e->Length : 8;
        if (d->Ops.ReadMemory(e->Address, &content, len) == 0)
            DLOG(DLOG_BPHIT, "Bp at addr %p len %d content is %p", (void*)(uptr)e->Address, (int)e->Length,
                 (void*)(uptr)content);
        else
            DLOG(DLOG_BPHIT, "ERROR READ Bp at addr %p len %d content is %p", (void*)(uptr)e->Address,
                 (int)e->Length, (void*)(uptr)content);
    }
    DebuggerEvent* ev = DebuggerEventVcpuCreate(vd, cmd);
    // The event holds its own copy of the command, so this one is given back whether or not the
    // event was created.
    DebuggerCmdRelease(d, cmd);
    if (!ev) {
        DFATAL("DebuggerVcpuEventCreate FAILURE2");
        return 0;
    }
    return 1;
}

} // namespace Mon
