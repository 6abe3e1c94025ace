// Debugger instances and their host channel: one slot of DEBUGGER_BUFFER
// per instance, a mailbox each way, messages posted under the mailbox lock
// and a request that leaves the VCPU to the host.
#include "Dbg/Debugger.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Std/Runtime.h"

// Prepares a debugger instance and carries its messages to and from the host. A send waits for the
// outgoing mailbox to be empty, fills it, asks the host to run and then collects whatever the host
// left in the incoming one. Larger data is split into packets that share an identifier, and
// formatted output builds on that: the text goes first, then a closing message with the same
// identifier. Both mailboxes use a lock word and a state word, where a nonzero state means that a
// message is waiting.
#define MON_SOURCE_FILE "Dbg\\DebuggerCommon"

namespace Mon {

Debugger GuestDebugger;
Debugger MonitorDebugger;

namespace {

// Mailbox locks are shared with the host, which may hold one while this
// VCPU waits: sleep, never spin.
void MailboxLock(DebuggerMailbox* m)
{
    // A nonzero result means that someone else held the lock and nothing was changed, so the
    // exchange is tried again after a sleep.
    while (AtomicCmpXchg32(reinterpret_cast<volatile u32*>(&m->Lock), 0, 1) != 0)
        DebuggerVcpuSleep();
}

void MailboxUnlock(DebuggerMailbox* m) { AtomicCmpXchg32(reinterpret_cast<volatile u32*>(&m->Lock), 1, 0); }

u32 StateOf(DebuggerMailbox* m) { return AtomicRead32(reinterpret_cast<volatile u32*>(&m->State)); }
void SetState(DebuggerMailbox* m, u32 v) { AtomicWrite32(reinterpret_cast<volatile u32*>(&m->State), v); }

} // namespace

void DebuggerInit(Debugger* d, const DebuggerBackendDesc* desc)
{
    DLOG(DLOG_TRACE, "Trace");
    d->Flags = desc->Kind;
    SpinLockInit(&d->Lock.Lock, MON_LOCK_SITE_AT("&(&Debugger->Lock)->Lock", 2386));
    for (u32 i = 0; i < MAX_VCPUS; i++)
        DebuggerVcpuInit(d, i);
    // Every command type gets the default handler first, so that a type left out of
    // DebuggerCmdHandlersInstall is still answered.
    for (DebuggerCmdHandler& h : d->CmdHandlers)
        h = DebuggerCmdDefault;
    d->NextUid = 0;
    DebuggerBpTablesInit(d);
    DebuggerAllocInit(d);
    ListInit(&d->Events);
    ListInit(&d->SavedStopEvents);
    ListInit(&d->EnterReasons);
    d->EventCount = 0;
    d->CurrentEnterReason = nullptr;
    DebuggerCmdHandlersInstall(d);
    d->HostBuffer = static_cast<DebuggerHostBuffer*>(g_MonBufPtrs.pDebugger);
    d->HostSlot = desc->HostSlot;
    d->AsyncMask = desc->AsyncMask;
    d->Ops = desc->Ops;
    // Must follow the copy of Ops, which would otherwise bring in the value from the descriptor.
    d->Ops.VcpuEnterClb = nullptr;
    // Set last, because DebuggerWantsBreak tests this flag before it looks at the rest of the
    // instance.
    AtomicWrite32(&d->Initialised, 1);
}

// Sends cmd, or an empty DBG_CMD_NONE message if cmd is null, which serves to poll for input. With
// bit 0 of flags set, the caller gets the incoming command and must release it; its type is
// DBG_CMD_NONE if nothing was waiting. Without that bit the result is null, and an incoming
// command is treated as a fatal error. The caller keeps ownership of cmd.
DebuggerCmd* DebuggerUserCmdSendRcv(Debugger* d, DebuggerCmd* cmd, u32 flags)
{
    DebuggerHostSlot* slot = &d->HostBuffer->Slot[d->HostSlot];
    MailboxLock(&slot->Out);
    while (StateOf(&slot->Out) != 0) {
        // The lock is dropped while sleeping, since the host needs it to take the previous message
        // and reset the state.
        MailboxUnlock(&slot->Out);
        DebuggerVcpuSleep();
        MailboxLock(&slot->Out);
    }
    if (cmd) {
        memcpy(&slot->Out.Msg, &cmd->Body, sizeof slot->Out.Msg);
    } else {
        memset(&slot->Out.Msg, 0, sizeof slot->Out.Msg);
        slot->Out.Msg.Type = DBG_CMD_NONE;
    }
    DLOG(DLOG_SEND, "Send cmd %d", slot->Out.Msg.Type);
    SetState(&slot->Out, 1);
    MailboxUnlock(&slot->Out);
    DLOG(DLOG_SEND, "SendDebuggerRequest flags %x", flags & 0xFF);
    SendDebuggerRequest(1, (u8)d->HostSlot, (u8)flags);

    DebuggerCmd* in = DebuggerCmdCreate(d);
    if (!in) {
        DFATAL("DebuggerCmdCreate failed");
        return nullptr;
    }
    MailboxLock(&slot->In);
    DLOG(DLOG_DETAIL, "user cmd type %d vcpu %d", slot->In.Msg.Type, (int)slot->In.Msg.Vcpu);
    if (StateOf(&slot->In) != 0) {
        memcpy(&in->Body, &slot->In.Msg, sizeof in->Body);
        SetState(&slot->In, 0);
    }
    MailboxUnlock(&slot->In);
    if (flags & 1)
        return in;
    if (in->Body.Type != DBG_CMD_NONE)
        DFATAL("OutCommand invalid type");
    DebuggerCmdRelease(d, in);
    return nullptr;
}

u32 DebuggerDataPktUidCreate(Debugger* d) { return AtomicAdd32(&d->NextUid, 1); }

// Sends the data in pieces of at most DBG_MEM_MAX bytes, each with the uid at offset 12 and its
// own length at 16. Two and a half times DBG_MEM_MAX makes three packets; a size of zero sends
// nothing.
void DebuggerDataPktWrite(Debugger* d, u32 uid, const void* data, u32 size)
{
    const u8* p = static_cast<const u8*>(data);
    while (size) {
        const u32 chunk = size < DBG_MEM_MAX ? size : DBG_MEM_MAX;
        DebuggerCmd* cmd = DebuggerCmdCreate(d);
        if (!cmd)
            return;
        cmd->Body.Type = DBG_CMD_EMPTY;
        cmd->Body.Vcpu = GetCurrentVcpuNumber();
        cmd->Body.Status = 0;
        DbgMsgSet<u32>(&cmd->Body, 12, uid);
        DbgMsgSet<u32>(&cmd->Body, 16, chunk);
        memcpy(DbgMsgAt(&cmd->Body, DBG_REGS_OFFSET), p, chunk);
        DebuggerUserCmdSendRcv(d, cmd, 0);
        DebuggerCmdRelease(d, cmd);
        p += chunk;
        size -= chunk;
    }
}

void DebuggerPrintfStart(DebuggerPrintfCtx* ctx, Debugger* d, u32 kind)
{
    // Left null until the command exists, so that later calls on a context that failed to start
    // are caught.
    ctx->D = nullptr;
    ctx->Cmd = nullptr;
    if (!AtomicRead32(&d->Attached))
        DFATAL("Printf with invalid debugger %p state", (void*)d);
    DebuggerCmd* cmd = DebuggerCmdCreate(d);
    if (!cmd) {
        DFATAL("DebuggerCmdCreate failed");
        return;
    }
    cmd->Body.Type = DBG_CMD_PRINTF;
    cmd->Body.Vcpu = GetCurrentVcpuNumber();
    DbgMsgSet<u32>(&cmd->Body, 16, kind);
    DbgMsgSet<u32>(&cmd->Body, 12, DebuggerDataPktUidCreate(d));
    ctx->D = d;
    ctx->Cmd = cmd;
}

namespace {

void PrintfSendText(DebuggerPrintfCtx* ctx, const char* fmt, va_list args)
{
    if (!ctx->D || !ctx->Cmd) {
        DFATAL("Invalid printf context");
        return;
    }
    Debugger* d = ctx->D;
    char* page = static_cast<char*>(DbgPoolAlloc(&d->Pool, DBG_PAGE_SIZE));
    if (!page) {
        DFATAL("Debugger %p, Can't alloc page", (void*)d);
        return;
    }
    memset(page, 0, DBG_PAGE_SIZE);
    vsnprintf(page, DBG_PAGE_SIZE, fmt, args);
    page[DBG_PAGE_SIZE - 1] = 0;
    // The terminator is sent along, so "W01" goes out as four bytes. Text beyond the page has been
    // cut off by then.
    DebuggerDataPktWrite(d, DbgMsgGet<u32>(&ctx->Cmd->Body, 12), page, (u32)strlen(page) + 1);
    DbgPoolFree(&d->Pool, page);
}

} // namespace

void (DebuggerPrintfNext)(DebuggerPrintfCtx* ctx, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    PrintfSendText(ctx, fmt, args);
    va_end(args);
}

// Sends the closing message, returns the command to the pool and empties the context, so a second
// call on it is rejected.
void DebuggerPrintfComplete(DebuggerPrintfCtx* ctx)
{
    if (!ctx->D || !ctx->Cmd) {
        DFATAL("Invalid printf context");
        return;
    }
    ctx->Cmd->Body.Status = 0;
    DebuggerUserCmdSendRcv(ctx->D, ctx->Cmd, 0);
    DebuggerCmdRelease(ctx->D, ctx->Cmd);
    ctx->D = nullptr;
    ctx->Cmd = nullptr;
}

void (DebuggerPrintfSimple)(Debugger* d, u32 kind, const char* fmt, ...)
{
    char* page = static_cast<char*>(DbgPoolAlloc(&d->Pool, DBG_PAGE_SIZE));
    if (!page) {
        DFATAL("Debugger %p, Can't alloc page", (void*)d);
        return;
    }
    va_list args;
    va_start(args, fmt);
    vsnprintf(page, DBG_PAGE_SIZE, fmt, args);
    va_end(args);
    page[DBG_PAGE_SIZE - 1] = 0;
    DebuggerPrintfCtx ctx;
    DebuggerPrintfStart(&ctx, d, kind);
    // The text is already formatted, so it goes through "%s"; used as a format itself, a percent
    // sign in it would be read as a conversion. At this point two pages are taken from the pool.
    DebuggerPrintfNext(&ctx, "%s", page);
    DbgPoolFree(&d->Pool, page);
    DebuggerPrintfComplete(&ctx);
}

void DebuggerFlagsSet(Debugger* d, u32 bits) { AtomicOr32(&d->Flags, bits); }
void DebuggerFlagsClear(Debugger* d, u32 bits) { AtomicAnd32(&d->Flags, ~bits); }
void DebuggerVcpuFlagsSet(Debugger* d, u32 vcpu, u32 bits) { AtomicOr32(&d->Vcpus[vcpu].Flags, bits); }
void DebuggerVcpuFlagsClear(Debugger* d, u32 vcpu, u32 bits) { AtomicAnd32(&d->Vcpus[vcpu].Flags, ~bits); }
void* DebuggerVcpuContextGet(Debugger* d, u32 vcpu) { return d->Vcpus[vcpu].EnterContext; }

// Initialised comes first so that an instance not yet set up does not report a break. AsyncMask
// picks the bits of the word that concern this instance.
bool DebuggerWantsBreak(const Debugger& d, u64 asyncWord)
{
    return AtomicRead32(&d.Initialised) &&
           ((d.AsyncMask & asyncWord) || AtomicRead32(&d.StopRequested) || AtomicRead32(&d.BreakRequest));
}

} // namespace Mon
