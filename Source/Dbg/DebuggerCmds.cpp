// The command handlers of a stopped instance: each works on the event's
// message, which the loop then returns to the front end.
#include "Dbg/Debugger.h"
#include "Core/Diag/Backtrace.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/MonStateShare.h"
#include "Std/Runtime.h"

// Fetches commands from the host and carries them out while VCPUs are held in the stop loop. A
// fetched command becomes an event on the VCPU it names, and its handler, found by type, writes
// the answer and status into the same message. Breakpoint commands only edit the tables, while
// continue and step commands set per-VCPU state and move VCPUs from the loop to a pending state,
// from which a notification can bring them back. A change of processor mode leads to a reattach,
// during which the breakpoints are kept in a saved copy.
#define MON_SOURCE_FILE "Dbg\\DebuggerCommon"

namespace Mon {

namespace {

// Remote block fields (message offsets).
constexpr u32 REMOTE_SUBTYPE = 12;
constexpr u32 REMOTE_ADDRESS = 32;
// The same offset as the address: the subcommand decides whether the field is read as a VCPU
// number or as an address.
constexpr u32 REMOTE_VCPU = 32;
// Lies in the upper half of the eight-byte address field, which a backtrace request does not use
// as an address.
constexpr u32 REMOTE_UID = 36;
constexpr u32 REMOTE_SIZE = 48;

void ForEachInLoop(Debugger* d, void (*fn)(Debugger*, VcpuDebugger*))
{
    for (VcpuDebugger* vd = DebuggerVcpuNextInLoop(d, nullptr); vd; vd = DebuggerVcpuNextInLoop(d, vd))
        fn(d, vd);
}

void SetState(VcpuDebugger* vd, u32 s) { DebuggerVcpuStateSet(vd, s); }

void ClearSleep(VcpuDebugger* vd, const char* text)
{
    if (AtomicRead32(&vd->Sleep)) {
        AtomicWrite32(&vd->Sleep, 0);
        DebuggerLog(DLOG_ENTER, __func__, __LINE__, "%s %d", text, (int)vd->Vcpu);
    }
}

// Records the current mode in Arch as well as reporting it; DebuggerCmdCheckMode later compares
// against that value. The VCPU in the message is replaced by the one running this handler, so the
// registers returned are its own.
void DebuggerCmdBreak(Debugger* d, DebuggerEvent* ev)
{
    DebuggerCmdBody* b = &ev->Cmd.Body;
    b->Vcpu = GetCurrentVcpuNumber();
    d->Arch = d->Ops.ArchGet();
    DbgMsgSet<u32>(b, 12, d->Arch);
    b->Status = DebuggerVcpuReadRegisters(d, DbgMsgAt(b, DBG_REGS_OFFSET), b->Vcpu);
}

void DebuggerCmdReadRegisters(Debugger* d, DebuggerEvent* ev)
{
    DebuggerCmdBody* b = &ev->Cmd.Body;
    b->Status = DebuggerVcpuReadRegisters(d, DbgMsgAt(b, DBG_REGS_OFFSET), b->Vcpu);
}

void DebuggerCmdReadMemory(Debugger* d, DebuggerEvent* ev)
{
    DebuggerCmdBody* b = &ev->Cmd.Body;
    const u64 address = DbgMsgGet<u64>(b, 12);
    const u32 size = DbgMsgGet<u32>(b, 20);
    d->LastRead.Address = address;
    // Points into the event's message, so it is only good for as long as that event exists.
    d->LastRead.Buffer = DbgMsgAt(b, DBG_REGS_OFFSET);
    d->LastRead.Size = size;
    if (size > DBG_MEM_MAX) {
        DFATAL("DebuggerCmdReadMemory large sz");
        return;
    }
    if (d->Ops.ReadMemory(address, DbgMsgAt(b, DBG_REGS_OFFSET), size) == 0) {
        // The byte count is filled in only after a successful read; a failed one is reported
        // through status 1.
        DbgMsgSet<u32>(b, 24, size);
        b->Status = 0;
    } else {
        b->Status = 1;
    }
}

// Serves both continue and single step, since the action word of each VCPU says which of the two
// it gets.
void DebuggerCmdContinue(Debugger* d, DebuggerEvent* ev)
{
    DebuggerVcpuProcessAction(d, &ev->Cmd.Body);
    ev->Cmd.Body.Status = 0;
}

void DebuggerCmdSetBp(Debugger* d, DebuggerEvent* ev)
{
    DebuggerCmdBody* b = &ev->Cmd.Body;
    // The request holds the kind at 12, the condition at 13, the address at 14 and the length at
    // 22. The address is therefore not aligned to eight bytes within the message.
    b->Status = DebuggerSetBp(d, DbgMsgGet<u8>(b, 12), DbgMsgGet<u8>(b, 13), DbgMsgGet<u64>(b, 14),
                              DbgMsgGet<u32>(b, 22));
}

void DebuggerCmdRemoveBp(Debugger* d, DebuggerEvent* ev)
{
    DebuggerCmdBody* b = &ev->Cmd.Body;
    b->Status = DebuggerRemoveBp(d, DbgMsgGet<u8>(b, 12), DbgMsgGet<u64>(b, 14));
}

// During a reattach only the live tables are emptied and the instance stays attached;
// DebuggerRunReattach has already saved their contents. Otherwise this is a full detach. In both
// cases the VCPUs still in the loop are then released.
void DebuggerCmdDetach(Debugger* d, DebuggerEvent* ev)
{
    if (AtomicRead32(&d->Reattach)) {
        DLOG(DLOG_ENTER, "DebuggerBpTablesCleanup on reattach");
        DebuggerBpTableCleanup(&d->HwTable);
        DebuggerBpTableCleanup(&d->SwTable);
    } else {
        DebuggerDetach(d);
    }
    DebuggerForceContinue(d);
    ev->Cmd.Body.Status = 0;
}

// A notification takes back a resume that is still pending, so the VCPUs return to the loop.
void DebuggerCmdNotify(Debugger* d, DebuggerEvent*) { DebuggerVcpuProcessActionRevert(d); }

void DebuggerCmdPrintf(Debugger*, DebuggerEvent*) { DLOG(DLOG_TRACE, "Trace"); }
void DebuggerCmdEmpty(Debugger*, DebuggerEvent*) { DLOG(DLOG_TRACE, "Trace"); }

// Resumes at once if the mode is still the one recorded at the last break. Otherwise the user is
// asked to reattach and the breakpoints are saved; for example, a recorded 2 and a current 3 ask
// for "64bit".
void DebuggerCmdCheckMode(Debugger* d, DebuggerEvent*)
{
    const u32 w = d->Ops.ArchGet();
    if (w == d->Arch) {
        DebuggerForceContinue(d);
        return;
    }
    DebuggerPrintfSimple(d, 3, "CheckMode:Please reattach arch to %s", w == 3 ? "64bit" : w == 2 ? "32bit" : "16bit");
    DebuggerPrintfSimple(d, 1, "W01");
    DebuggerRunReattach(d);
}

void RemoteBacktrace(Debugger* d, DebuggerCmdBody* b)
{
    const u32 n = DbgMsgGet<u32>(b, REMOTE_VCPU);
    // The number comes from the message and indexes Vcpus, so it is checked before the state is
    // read.
    if (n >= MAX_VCPUS) {
        DebuggerPrintfSimple(d, 2, "vcpu[%d] >= VCPU_COUNT_MAX", (int)n);
        return;
    }
    if (DebuggerVcpuStateGet(&d->Vcpus[n]) == DBG_VCPU_NONE) {
        DebuggerPrintfSimple(d, 2, "vcpu[%d] in INVALID state", (int)n);
        return;
    }
    char* page = static_cast<char*>(DbgPoolAlloc(&d->Pool, DBG_PAGE_SIZE));
    if (!page) {
        DebuggerPrintfSimple(d, 2, "insufficient resources to complete cmd");
        return;
    }
    // The whole page is sent, not just the text, so what an earlier user left in it must be
    // cleared.
    memset(page, 0, DBG_PAGE_SIZE);
    MonBacktraceWriter w;
    MonBacktraceWriterInit(&w, page, DBG_PAGE_SIZE);
    MonBacktraceCollectVcpu(n, &w);
    const u32 uid = DebuggerDataPktUidCreate(d);
    // Stored in the reply so that the front end can match it with the data packets, which carry
    // the same uid.
    DbgMsgSet<u32>(b, REMOTE_UID, uid);
    DebuggerDataPktWrite(d, uid, page, DBG_PAGE_SIZE);
    DbgPoolFree(&d->Pool, page);
}

// Subcommands 0, 1, 2 and 4 select a backend printing function, and the others are handled in
// place. A backend that leaves one of those functions null gets the same "invalid type" message as
// an unknown subcommand. Failures are mostly reported as printed text with status 0; only an
// oversized read or write gets DBG_STATUS_INVALID.
void DebuggerCmdRemote(Debugger* d, DebuggerEvent* ev)
{
    DebuggerCmdBody* b = &ev->Cmd.Body;
    const u32 sub = DbgMsgGet<u32>(b, REMOTE_SUBTYPE);
    const u64 address = DbgMsgGet<u64>(b, REMOTE_ADDRESS);
    const u32 size = DbgMsgGet<u32>(b, REMOTE_SIZE);
    u8* value = DbgMsgAt(b, DBG_REMOTE_VALUE_OFFSET);
    void (*print)(DebuggerCmdBody*) = nullptr;
    switch (sub) {
    case 0: print = d->Ops.ModePrint; break;
    case 1: print = d->Ops.PrintCpu; break;
    case 2: print = d->Ops.DumpSysState; break;
    case 4: print = d->Ops.VmRead; break;
    case 3:
        DebuggerRunReattach(d);
        DebuggerPrintfSimple(d, 2, "Please reattach");
        b->Status = 0;
        return;
    case 5: DFATAL("User abort"); return;
    case 6:
    case 7:
        // The value field ends with the message.
        if (size > DBG_REMOTE_MAX) {
            b->Status = DBG_STATUS_INVALID;
            return;
        }
        if (sub == 6) {
            // A nonzero result means failure, and a successful write prints nothing.
            if (d->Ops.WriteMempatch(address, value, size))
                DebuggerPrintfSimple(d, 2, "Write unsuccessful for addr %p size %d", (void*)(uptr)address, (int)size);
        } else if (d->Ops.ReadMempatch(address, value, size)) {
            DebuggerPrintfSimple(d, 2, "Failed Debugger->ReadMempatch for addr %p size %d", (void*)(uptr)address,
                                 (int)size);
        } else if (size == 1) {
            DebuggerPrintfSimple(d, 2, "0x%x", (u32)value[0]);
        } else if (size == 2) {
            DebuggerPrintfSimple(d, 2, "0x%x", (u32)DbgMsgGet<u16>(b, DBG_REMOTE_VALUE_OFFSET));
        } else if (size == 4) {
            DebuggerPrintfSimple(d, 2, "0x%x", DbgMsgGet<u32>(b, DBG_REMOTE_VALUE_OFFSET));
        } else if (size == 8) {
            DebuggerPrintfSimple(d, 2, "0x%llx", (unsigned long long)DbgMsgGet<u64>(b, DBG_REMOTE_VALUE_OFFSET));
        } else {
            DebuggerPrintfSimple(d, 2, "Read unsuccessful addr %p size is %d", (void*)(uptr)address, (int)size);
        }
        b->Status = 0;
        return;
    case 8:
        RemoteBacktrace(d, b);
        b->Status = 0;
        return;
    default: break;
    }
    if (print) {
        print(b);
    } else {
        DLOG(DLOG_DETAIL, "DebuggerCmdRemote invalid type %d", (int)sub);
        DebuggerPrintfSimple(d, 2, "DebuggerCmdRemote invalid type %d", (int)sub);
    }
    b->Status = 0;
}

void SsRevertOne(Debugger*, VcpuDebugger* vd)
{
    DebuggerVcpuSSRevert(vd);
    ClearSleep(vd, "VcpuDebugger->Sleep=0 for");
}

// Sleep is cleared along with the change of state; a VCPU that was told to stay behind would
// otherwise not be released.
void ForceContinueOne(Debugger*, VcpuDebugger* vd)
{
    SetState(vd, DBG_VCPU_CNT_PENDING);
    AtomicWrite32(&vd->Sleep, 0);
    DebuggerLog(DLOG_ENTER, "DebuggerForceContinue", __LINE__, "VcpuDebugger->Sleep=0 for %d", (int)vd->Vcpu);
}

void DetachOne(Debugger* d, VcpuDebugger* vd) { DebuggerVcpuExec(d, DBG_EXEC_DETACH, vd->Vcpu, nullptr); }

// The destination is cleared first so that entries from an earlier save do not come back on
// restore.
void SaveEntries(const DebuggerBpEntry* from, DebuggerBpEntry* to, u32 n, u32 category)
{
    memset(to, 0, n * sizeof *to);
    for (u32 i = 0; i < n; i++)
        if (from[i].Used) {
            to[i] = from[i];
            DebuggerLog(category, "DebuggerBpTablesSave", __LINE__, "save bp %d at addr %p type %d", (int)i,
                        (void*)(uptr)from[i].Address, (int)from[i].Type);
        }
}

// Copies used entries only and leaves other slots as they are, so the destination must be emptied
// beforehand.
void RestoreEntries(const DebuggerBpEntry* from, DebuggerBpEntry* to, u32 n, u32 category)
{
    for (u32 i = 0; i < n; i++)
        if (from[i].Used) {
            to[i] = from[i];
            // A restored entry is not armed yet. With Enabled still set DebuggerBpTableEnable
            // would skip it, and with Patched still set DebuggerBpSwEnable would end in a fatal
            // error.
            to[i].Enabled = 0;
            to[i].Patched = 0;
            DebuggerLog(category, "DebuggerBpTablesRestore", __LINE__, "restore bp %d at addr %p type %d", (int)i,
                        (void*)(uptr)from[i].Address, (int)from[i].Type);
        }
}

} // namespace

// Status 2 tells the front end that the command type has no handler.
void DebuggerCmdDefault(Debugger*, DebuggerEvent* ev) { ev->Cmd.Body.Status = 2; }

void DebuggerCmdHandlersInstall(Debugger* d)
{
    DebuggerCmdHandler* h = d->CmdHandlers;
    h[DBG_CMD_BREAK] = DebuggerCmdBreak;
    h[DBG_CMD_CONTINUE] = DebuggerCmdContinue;
    h[DBG_CMD_READ_REGISTERS] = DebuggerCmdReadRegisters;
    h[DBG_CMD_READ_MEMORY] = DebuggerCmdReadMemory;
    h[DBG_CMD_SET_BP] = DebuggerCmdSetBp;
    h[DBG_CMD_REMOVE_BP] = DebuggerCmdRemoveBp;
    h[DBG_CMD_SINGLE_STEP] = DebuggerCmdContinue;
    h[DBG_CMD_DETACH] = DebuggerCmdDetach;
    h[DBG_CMD_NOTIFY_BP] = DebuggerCmdNotify;
    h[DBG_CMD_NOTIFY_SS] = DebuggerCmdNotify;
    h[DBG_CMD_PRINTF] = DebuggerCmdPrintf;
    h[DBG_CMD_CHECK_MODE] = DebuggerCmdCheckMode;
    h[DBG_CMD_REMOTE] = DebuggerCmdRemote;
    h[DBG_CMD_EMPTY] = DebuggerCmdEmpty;
}

// Polls the host once. An empty answer goes straight back to the pool, and a real command is
// turned into an event on the record of the VCPU it names.
void DebuggerLoopCmdNextCmd(VcpuDebugger* vd)
{
    Debugger* d = vd->Owner;
    DebuggerCmd* cmd = DebuggerUserCmdSendRcv(d, nullptr, 1);
    if (!cmd)
        return;
    if (cmd->Body.Type == DBG_CMD_NONE) {
        DebuggerCmdRelease(d, cmd);
        return;
    }
    // The front end names the VCPU whose record gets the event; one beyond
    // the records is answered, not followed.
    if (cmd->Body.Vcpu >= MAX_VCPUS) {
        DLOG(DLOG_ERROR, "command %d for vcpu %d refused", cmd->Body.Type, (int)cmd->Body.Vcpu);
        cmd->Body.Status = DBG_STATUS_INVALID;
        DebuggerUserCmdSendRcv(d, cmd, 0);
        DebuggerCmdRelease(d, cmd);
        return;
    }
    if (!DebuggerEventVcpuCreate(&d->Vcpus[cmd->Body.Vcpu], cmd))
        DFATAL("DebuggerVcpuEventCreate FAILURE4");
    // The command goes back to the pool whether or not the event was created, so nothing may use
    // it after this.
    DebuggerCmdRelease(d, cmd);
}

// Enters a breakpoint in the table for its kind, 1 for hardware and 0 for INT3;
// DebuggerBpTableEnable arms it on the way out of the stop. The address must be a multiple of the
// length: length 4 at 0x1002 leaves 2 after the mask and is refused. INT3 and hardware execution
// breakpoints must have length 1. Returns 0 on success, DBG_STATUS_INVALID for a malformed
// request, and 1 if breakpoints are blocked or the table is full.
i32 DebuggerSetBp(Debugger* d, u8 kind, u8 condition, u64 address, u32 length)
{
    // A malformed request is the front end's mistake: answered, not fatal.
    if (address == 0 || length == 0 || kind > 1 || condition > 3 || (address & (u64)(length - 1)) ||
        (kind == 0 && (condition != 0 || length != 1)) || (kind == 1 && condition == 0 && length != 1) ||
        (kind == 1 && DebuggerBpHwLenCode(length) == ~0u)) {
        DLOG(DLOG_ERROR, "invalid bp kind %d cond %d addr %p len %d", kind, condition, (void*)(uptr)address,
             (int)length);
        return DBG_STATUS_INVALID;
    }
    // Bit 0 of a VCPU's flags blocks hardware breakpoints and bit 1 blocks INT3. One such VCPU in
    // the loop is enough to refuse the request.
    const u32 blockBit = kind == 1 ? 1 : 2;
    for (VcpuDebugger* vd = DebuggerVcpuNextInLoop(d, nullptr); vd; vd = DebuggerVcpuNextInLoop(d, vd))
        if (AtomicRead32(&vd->Flags) & blockBit) {
            if (kind == 1)
                DLOG(DLOG_DETAIL, "Hw bp blocked");
            else
                DLOG(DLOG_DETAIL, "Sw bp blocked");
            return 1;
        }
    DebuggerBpTable* t = kind == 1 ? &d->HwTable : &d->SwTable;
    // An entry already at this address is reused, so setting it again changes its type and length
    // instead of taking a second slot.
    DebuggerBpEntry* e = DebuggerBpTableLookupByAddr(t, address);
    // Stops at the first free slot, because e is then no longer null. The loop is skipped if the
    // lookup found an entry.
    for (u32 i = 0; !e && i < t->Capacity; i++)
        if (!t->Entries[i].Used) {
            e = &t->Entries[i];
            memset(e, 0, sizeof *e);
        }
    if (!e) {
        DLOG(DLOG_DETAIL, "Can't find free bp slot");
        return 1;
    }
    e->Used = 1;
    e->Address = address;
    e->Type = condition;
    e->Length = length;
    return 0;
}

// Removing a breakpoint that does not exist also returns 0, so a repeated request does no harm.
// The entry is wiped along with SavedByte, so its patch must already be out of memory.
i32 DebuggerRemoveBp(Debugger* d, u8 kind, u64 address)
{
    if (kind > 1) {
        DLOG(DLOG_ERROR, "invalid bptype (%d)", kind);
        return DBG_STATUS_INVALID;
    }
    DLOG(DLOG_DETAIL, "DebuggerRemoveBp TRY REMOVE bp type %d, addr %p", kind, (void*)(uptr)address);
    DebuggerBpTable* t = kind == 1 ? &d->HwTable : &d->SwTable;
    if (DebuggerBpEntry* e = DebuggerBpTableLookupByAddr(t, address)) {
        DLOG(DLOG_DETAIL, "DebuggerRemoveBp REMOVED slot %p addr %p bp type %d", (void*)e, (void*)(uptr)address,
             kind);
        memset(e, 0, sizeof *e);
    }
    return 0;
}

// Applies one action word per VCPU in the loop, found at offset 12 plus four times its number, so
// VCPU 3 reads offset 24. Bit 1 asks for a single step and takes precedence over bit 2, which lets
// the VCPU run. With neither bit set the VCPU is put to sleep while others go on.
void DebuggerVcpuProcessAction(Debugger* d, const DebuggerCmdBody* msg)
{
    for (VcpuDebugger* vd = DebuggerVcpuNextInLoop(d, nullptr); vd; vd = DebuggerVcpuNextInLoop(d, vd)) {
        const u32 a = DbgMsgGet<u32>(msg, 12 + 4 * vd->Vcpu);
        if (a & 2) {
            d->Ops.TfSet(vd->Vcpu, 1);
            vd->SsRequested = 1;
            AtomicWrite32(&vd->bSSRunning, 1);
            AtomicWrite32(&vd->SsPending, 0);
            DLOG(DLOG_ENTER, "set ss for %d at IP %p", (int)vd->Vcpu, (void*)(uptr)vd->Ip);
        } else if (!(a & 4)) {
            AtomicWrite32(&vd->Sleep, 1);
            DLOG(DLOG_ENTER, "set enter repeat for %d", (int)vd->Vcpu);
        }
        // Sleeping VCPUs are marked pending too, so that DebuggerVcpuProcessActionRevert finds
        // them as well.
        SetState(vd, DBG_VCPU_CNT_PENDING);
    }
    DebuggerStopEventsRestore(d);
}

// Undoes DebuggerVcpuProcessAction for the VCPUs still pending: the trap flag and step state are
// dropped, Sleep is cleared and the VCPU counts as in the loop again.
void DebuggerVcpuProcessActionRevert(Debugger* d)
{
    for (VcpuDebugger* vd = DebuggerVcpuNextInCntPending(d, nullptr); vd; vd = DebuggerVcpuNextInCntPending(d, vd)) {
        DebuggerVcpuSSRevert(vd);
        ClearSleep(vd, "VcpuDebugger->Sleep=0");
        SetState(vd, DBG_VCPU_IN_LOOP);
        DLOG(DLOG_DETAIL, "DebuggerVcpuProcessActionRevert for vcpu %d", (int)vd->Vcpu);
    }
}

void DebuggerForceContinue(Debugger* d) { ForEachInLoop(d, ForceContinueOne); }

void DebuggerDetach(Debugger* d)
{
    // The exchange lets exactly one caller through; a second detach finds Attached at 0 and
    // returns.
    if (AtomicCmpXchg32(&d->Attached, 1, 0) != 1) {
        DLOG(DLOG_ATTACH, "Debugger is not attached");
        return;
    }
    DLOG(DLOG_ATTACH, "Try to detach debugger");
    // The tables are emptied before the VCPUs are told to detach, so no breakpoint is armed again
    // as they leave.
    DebuggerBpTableCleanup(&d->HwTable);
    DebuggerBpTableCleanup(&d->SwTable);
    ForEachInLoop(d, DetachOne);
    d->Ops.Detach();
    DbgWatchdogTimersEnable();
}

void DebuggerBpTablesSave(Debugger* d)
{
    SaveEntries(d->HwEntries, d->SavedHw, DBG_HW_BP_COUNT, DLOG_HWBP);
    SaveEntries(d->SwEntries, d->SavedSw, DBG_SW_BP_COUNT, DLOG_SWBP);
}

// The live tables are emptied first, because the copy back touches only slots that were in use
// when saved.
void DebuggerBpTablesRestore(Debugger* d)
{
    DebuggerBpTableCleanup(&d->HwTable);
    DebuggerBpTableCleanup(&d->SwTable);
    RestoreEntries(d->SavedHw, d->HwEntries, DBG_HW_BP_COUNT, DLOG_HWBP);
    RestoreEntries(d->SavedSw, d->SwEntries, DBG_SW_BP_COUNT, DLOG_SWBP);
}

// Only marks the reattach and saves the breakpoints; the waiting is done in
// DebuggerReattachComplete. The copy must be taken before the detach command arrives, because with
// Reattach set that command empties the live tables.
void DebuggerRunReattach(Debugger* d)
{
    DLOG(DLOG_ENTER, "Debugger->Reattach = 1");
    AtomicWrite32(&d->Reattach, 1);
    DebuggerBpTablesSave(d);
}

// Ends the current stop and waits for the front end to come back. Steps in progress are reverted,
// queued enter reasons are marked as processed, and old events are dropped before the wait.
// Afterwards the saved breakpoints return to the live tables.
void DebuggerReattachComplete(Debugger* d)
{
    ForEachInLoop(d, SsRevertOne);
    DebuggerLockTake(&d->Lock, MON_LOCK_SITE("&(&Debugger->Lock)->Lock"), __func__, __LINE__);
    d->CurrentEnterReason = nullptr;
    while (!ListIsEmpty(&d->EnterReasons)) {
        ListLink* l = d->EnterReasons.pNext;
        ListRemove(l);
        // Leaves the link pointing to itself, so the record no longer refers to the list it was
        // on.
        ListInit(l);
        VcpuDebugger* r = LIST_ELEMENT(l, VcpuDebugger, ReasonLink);
        AtomicWrite32(&r->ReasonProcessed, 1);
        r->EnterResult = 1;
        DLOG(DLOG_ENTER, "Complete pEnterReason %p", (void*)r);
    }
    DebuggerLockDrop(&d->Lock, MON_LOCK_SITE("&(&Debugger->Lock)->Lock"));
    DLOG(DLOG_ENTER, "Debugger waiting reattach");
    DebuggerEventsClear(d);
    // A wake-up alone is not enough: the wait is repeated until DebuggerCheckAsyncRequest confirms
    // a request.
    do
        DebuggerWaitAsyncRequest(d);
    while (!DebuggerCheckAsyncRequest(d));
    DLOG(DLOG_ENTER, "Debugger reattached");
    DebuggerBpTablesRestore(d);
    // Cleared only after the tables are back; until then a detach command is handled as part of
    // the reattach.
    AtomicWrite32(&d->Reattach, 0);
}

// The block is zeroed first, so the front end does not see old message bytes when no registers are
// read. A VCPU in state DBG_VCPU_NONE counts as success with zeros, while a number out of range
// gives DBG_STATUS_INVALID.
i32 DebuggerVcpuReadRegisters(Debugger* d, void* block, u32 vcpu)
{
    memset(block, 0, DBG_REGS_SIZE);
    if (vcpu >= MAX_VCPUS)
        return DBG_STATUS_INVALID;
    if (DebuggerVcpuStateGet(&d->Vcpus[vcpu]) == DBG_VCPU_NONE)
        return 0;
    return d->Ops.ReadRegisters(block, vcpu);
}

void DebuggerVcpuSSRevert(VcpuDebugger* vd)
{
    // Without a step in progress nothing is touched, so callers can apply this to VCPUs that are
    // not stepping and leave their trap flag as it is.
    if (!AtomicRead32(&vd->bSSRunning))
        return;
    vd->Owner->Ops.TfSet(vd->Vcpu, 0);
    AtomicWrite32(&vd->bSSRunning, 0);
    AtomicWrite32(&vd->SsPending, 0);
    vd->SsRequested = 0;
    vd->StepOverActive = 0;
    DLOG(DLOG_ENTER, "VcpuDebugger->bSSRunning=0 for %d", (int)vd->Vcpu);
}

} // namespace Mon
