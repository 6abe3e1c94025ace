// Per-VCPU debugger records: the one-hot state machine, the barriers that
// keep the VCPUs of a stop in step, sleeping at the host and the host's
// request bit.
#include "Dbg/Debugger.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/MonStateShare.h"
#include "Core/Time/Watchdog.h"
#include "Hw.h"

// Keeps one record per VCPU and moves its state only along a fixed table, under the record's lock.
// DebuggerStateSetAndWait builds the barriers on this: it publishes the caller's new state, then
// polls the records until no VCPU is left in the states it waits out. Waiting here goes through
// DebuggerVcpuSleep, which also measures how far apart a VCPU's sleeps are. DebuggerVcpuInit has
// to prepare a record before its lock or state is used, and DebuggerVcpuAdd then brings it from
// NONE to RUNNING.
#define MON_SOURCE_FILE "Dbg\\DebuggerCommon"

namespace Mon {

DebuggerSleepStatEntry DebuggerSleepStat[MAX_VCPUS];
// Number of disables still outstanding; the timers are touched only when it leaves or returns to
// zero.
volatile u32 DbgWatchdogDisableCount;

namespace {

// Next is a mask, as a state can have several successors: from CNT_PENDING a VCPU may go back to
// IN_LOOP or on to LEAVING.
struct StateTransition {
    u32 State;
    u32 Next;
};
constexpr StateTransition DebuggerVcpuStateTransitions[] = {
    {DBG_VCPU_NONE, DBG_VCPU_RUNNING},
    {DBG_VCPU_RUNNING, DBG_VCPU_NONE | DBG_VCPU_ENTERING},
    {DBG_VCPU_ENTERING, DBG_VCPU_GATHERED},
    {DBG_VCPU_GATHERED, DBG_VCPU_STOPPED},
    {DBG_VCPU_STOPPED, DBG_VCPU_IN_LOOP},
    {DBG_VCPU_IN_LOOP, DBG_VCPU_CNT_PENDING},
    {DBG_VCPU_CNT_PENDING, DBG_VCPU_IN_LOOP | DBG_VCPU_LEAVING},
    {DBG_VCPU_LEAVING, DBG_VCPU_LEFT},
    {DBG_VCPU_LEFT, DBG_VCPU_RUNNING},
};

} // namespace

void DebuggerLockTake(DebuggerLock* l, const char* site, const char* function, u32 line)
{
    SpinLockAcquire(&l->Lock, site);
    // Written after the lock is taken, so holders don't overwrite each other. DebuggerLockDrop
    // leaves the fields alone, and on a free lock they name the last holder.
    l->HolderVcpu = GetCurrentVcpuNumber();
    l->HolderFunction = function;
    l->HolderLine = line;
}

void DebuggerLockDrop(DebuggerLock* l, const char* site) { SpinLockRelease(&l->Lock, site); }

void DebuggerVcpuInit(Debugger* d, u32 vcpu)
{
    VcpuDebugger* vd = &d->Vcpus[vcpu];
    vd->Vcpu = vcpu;
    SpinLockInit(&vd->Lock.Lock, MON_LOCK_SITE_AT("&(&VcpuDebugger->Lock)->Lock", 1837));
    // Stored directly, because a fresh record has no earlier state for DebuggerVcpuStateSet to
    // check against.
    vd->State = DBG_VCPU_NONE;
    vd->Owner = d;
    ListInit(&vd->ReasonLink);
    vd->ReasonOwner = vd;
    DebuggerBpHwClearDrState(&vd->DrState);
}

u32 DebuggerVcpuStateLookupNextValid(u32 state)
{
    for (const StateTransition& t : DebuggerVcpuStateTransitions)
        if (t.State == state)
            return t.Next;
    DFATAL("VcpuDbgLookupNextValidState invalid state (%x)", state);
    return 0;
}

void DebuggerVcpuStateSet(VcpuDebugger* vd, u32 state)
{
    DebuggerLockTake(&vd->Lock, MON_LOCK_SITE_AT("&(&VcpuDebugger->Lock)->Lock", 274), "DebuggerVcpuStateSet", 274);
    const u32 cur = vd->State;
    // Setting the current state again is accepted. Otherwise the bit must be in the successor
    // mask: RUNNING to ENTERING passes, RUNNING to STOPPED does not.
    const bool ok = state == cur || (DebuggerVcpuStateLookupNextValid(cur) & state);
    if (ok) {
        AtomicWrite32(&vd->State, state);
        DLOG(DLOG_DETAIL, "%s vcpu %d state %x", "DebuggerVcpuStateSet", (int)vd->Vcpu, state);
    }
    DebuggerLockDrop(&vd->Lock, MON_LOCK_SITE_AT("&(&VcpuDebugger->Lock)->Lock", 285));
    // Reported after the lock is dropped, with the state unchanged.
    if (!ok)
        DFATAL("DebuggerVcpuStateSet %p %x", (void*)vd, state);
}

u32 DebuggerVcpuStateGet(VcpuDebugger* vd)
{
    DebuggerLockTake(&vd->Lock, MON_LOCK_SITE_AT("&(&VcpuDebugger->Lock)->Lock", 333), "DebuggerVcpuStateGet", 333);
    const u32 s = AtomicRead32(&vd->State);
    DebuggerLockDrop(&vd->Lock, MON_LOCK_SITE_AT("&(&VcpuDebugger->Lock)->Lock", 335));
    return s;
}

// Bit i stands for VCPU i, so matches on VCPUs 0 and 2 give 5. The locks are taken one after the
// other, and the result is no snapshot of a single moment.
u32 DebuggerVcpuMaskInState(Debugger* d, u32 mask)
{
    u32 r = 0;
    for (u32 i = 0; i < MAX_VCPUS; i++)
        if (DebuggerVcpuStateGet(&d->Vcpus[i]) & mask)
            r |= 1u << i;
    return r;
}

// The new state must not be in waitMask, or the caller would wait for itself.
void DebuggerStateSetAndWait(VcpuDebugger* vd, u32 state, u32 waitMask)
{
    DebuggerVcpuStateSet(vd, state);
    for (u32 pass = 1; DebuggerVcpuMaskInState(vd->Owner, waitMask); pass++) {
        // A long wait prints the states every DBG_WAIT_PASSES passes, to show which VCPU holds the
        // others up.
        if (pass % DBG_WAIT_PASSES == 0)
            DebuggerStatePrint(vd->Owner);
        DebuggerVcpuSleep();
    }
}

VcpuDebugger* DebuggerVcpuNextInState(Debugger* d, VcpuDebugger* prev, u32 mask)
{
    // A null prev starts at VCPU 0, and a prev of VCPU 1 resumes at 2; null comes back when none
    // is left.
    for (u32 i = prev ? prev->Vcpu + 1 : 0; i < MAX_VCPUS; i++)
        if (DebuggerVcpuStateGet(&d->Vcpus[i]) & mask)
            return &d->Vcpus[i];
    return nullptr;
}

void DebuggerStatePrint(Debugger* d, bool fatal)
{
    const u32 me = GetCurrentVcpuNumber();
    DLOG(fatal ? DLOG_DETAIL : DLOG_ERROR, "DebuggerStatePrint %d: debugger %p", (int)me, (void*)d);
    // States are read without the locks, so a record whose lock is held can still be printed.
    for (u32 i = 0; i < MAX_VCPUS; i++)
        DLOG(fatal ? DLOG_DETAIL : DLOG_ERROR, "DebuggerStatePrint %d: %d in state %d", (int)me, (int)i,
             (int)AtomicRead32(&d->Vcpus[i].State));
    if (fatal)
        DFATAL("DebuggerStatePrint");
}

void DebuggerVcpuAdd(Debugger* d, u32 vcpu)
{
    DLOG(DLOG_ENTER, "DebuggerVcpuAdd debugger %p, vcpu %d", (void*)d, (int)vcpu);
    if (!AtomicRead32(&d->Initialised))
        DFATAL("DebuggerVcpuAdd debugger not inited");
    AtomicAdd32(&d->EnterBlock, 1);
    // If entries are pending, the block is taken back while they drain and then raised again. The
    // state changes only after PendingEnters was read as zero with the block raised.
    while (AtomicRead32(&d->PendingEnters)) {
        AtomicAdd32(&d->EnterBlock, (u32)-1);
        while (AtomicRead32(&d->PendingEnters))
            DebuggerVcpuSleep();
        AtomicAdd32(&d->EnterBlock, 1);
    }
    DebuggerVcpuStateSet(&d->Vcpus[vcpu], DBG_VCPU_RUNNING);
    AtomicAdd32(&d->EnterBlock, (u32)-1);
}

void DebuggerVcpuRemove(Debugger* d, u32 vcpu)
{
    if (!AtomicRead32(&d->Initialised) || vcpu >= MAX_VCPUS)
        return;
    DLOG(DLOG_ENTER, "DebuggerVcpuRemove debugger %p, vcpu %d", (void*)d, (int)vcpu);
    // The table allows this from RUNNING; a VCPU in the middle of a stop fails the transition
    // check.
    DebuggerVcpuStateSet(&d->Vcpus[vcpu], DBG_VCPU_NONE);
}

u32 DebuggerVcpuSsPendingGet(Debugger* d, u32 vcpu) { return AtomicRead32(&d->Vcpus[vcpu].SsPending); }

void DebuggerVcpuSsPendingSet(Debugger* d, u32 vcpu)
{
    VcpuDebugger* vd = &d->Vcpus[vcpu];
    // A pending step is recorded only while a step runs.
    if (AtomicRead32(&vd->bSSRunning))
        AtomicWrite32(&vd->SsPending, 1);
}

u32 DebuggerVcpuSsHoldEvent(Debugger* d, u32 vcpu)
{
    VcpuDebugger* vd = &d->Vcpus[vcpu];
    if (!AtomicRead32(&vd->bSSRunning))
        return 0;
    AtomicAdd32(&vd->HeldEvents, 1);
    return 1;
}

void DebuggerVcpuSleep()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DebuggerSleepStatEntry& s = DebuggerSleepStat[vcpu % MAX_VCPUS];
    const u64 now = HwReadTsc();
    // LastTsc is 0 before the first sleep, which has no gap to measure. Later gaps run from sleep
    // to sleep, and only a new maximum is logged.
    if (s.LastTsc && now - s.LastTsc > s.MaxCycles) {
        s.MaxCycles = now - s.LastTsc;
        DebuggerLog(DLOG_ENTER, "DebuggerVcpuSleep", __LINE__, "maxCycles for %d is %d", (int)vcpu, (int)s.MaxCycles);
    }
    s.LastTsc = now;
    DelayVcpuExecution(DBG_SLEEP_USEC);
}

u32 DebuggerCheckAsyncRequest(Debugger* d)
{
    volatile u64* word = AsyncEventWord();
    if (!word || !d->AsyncMask)
        return 0;
    // The And returns the old value, so when several VCPUs look at once, only the one that cleared
    // the bit gets 1.
    const u64 old = AtomicAnd64(word, ~d->AsyncMask);
    if (!(old & d->AsyncMask))
        return 0;
    DLOG(DLOG_DETAIL, "Vcpu %d, Clear async req flag %p %p", (int)GetCurrentVcpuNumber(), (void*)d,
         (void*)(uptr)d->AsyncMask);
    return 1;
}

void DebuggerWaitAsyncRequest(Debugger* d)
{
    for (;;) {
        // The word is fetched anew on each pass as it may be null; StopRequested ends the wait
        // even then. The bit is left set.
        volatile u64* word = AsyncEventWord();
        if ((word && (AtomicRead64(word) & d->AsyncMask)) || AtomicRead32(&d->StopRequested))
            return;
        DebuggerVcpuSleep();
    }
}

void DbgSleepFlagAcquire(volatile u32* flag)
{
    while (AtomicCmpXchg32(flag, 0, 1) != 0)
        DebuggerVcpuSleep();
}

// Returns the value before the release: 1 if the flag was held, 0 if it was already free.
u32 DbgSleepFlagRelease(volatile u32* flag) { return AtomicCmpXchg32(flag, 1, 0); }

void DbgWatchdogTimersDisable()
{
    if (AtomicAdd32(&DbgWatchdogDisableCount, 1) == 0) {
        WatchdogTimersStop();
        DebuggerLog(DLOG_ENTER, "DbgWatchdogTimersDisable", __LINE__, "DisableWatchdogTimers");
    }
}

void DbgWatchdogTimersEnable()
{
    // The old count is returned, so with two disables outstanding the first enable goes from 2 to
    // 1 and does nothing.
    if (AtomicAdd32(&DbgWatchdogDisableCount, (u32)-1) == 1) {
        WatchdogEnableFromConfig();
        DebuggerLog(DLOG_ENTER, "DbgWatchdogTimersEnable", __LINE__, "EnableWatchdogTimers");
    }
}

// GuestDebuggerCheckModeInternal compares a VCPU's present code width with this stored value.
void DebuggerArchUpdate(Debugger* d) { d->Arch = d->Ops.ArchGet(); }

} // namespace Mon
