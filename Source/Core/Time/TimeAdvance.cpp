#include "Core/Time/TimeAdvance.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/TscState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Time/PmTimer.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/Watchdog.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Time/VirtTime.h"

#define MON_SOURCE_FILE "Core\\VirtTime"

namespace Mon {

namespace {

// A VCPU away at the host this long no longer holds virtual time back.
constexpr u64 PROGRESS_GATE_ESCAPE_USEC = 15000;
// A system time this far behind LastSysTime is taken as the new base.
constexpr u64 RESYNC_BEHIND_USEC = 1000000;
// Coalescing slack bounds.
constexpr u64 SLACK_USEC = 50;
// Step caps while bLimitTimePeriod holds: a normal update with interrupts
// off, and forced updates.
constexpr u64 CAP_IF_CLEAR_USEC = 10;
constexpr u64 FORCED_CAP_IF_SET_USEC = 50;
constexpr u64 FORCED_CAP_IF_CLEAR_USEC = 4;

SystemTimersState& Timers() { return MonState.SystemTimers; }
SpinLock* TimersLock() { return &MonState.SystemTimers.TimersLock; }

u64 Min(u64 a, u64 b) { return a < b ? a : b; }
u64 SaturatingAdd(u64 a, u64 b) { return a + b < a ? ~0ull : a + b; }

// Timers due within this much after the first due timer fire with it.
u64 CoalescingSlack()
{
    SystemTimersState& s = Timers();
    u64 m1 = s.MinTimer - 1;
    if (m1 <= SLACK_USEC)
        return m1;
    // Below the guest work owed the slack is its floor, not a wrapped
    // difference.
    u64 rest = m1 > s.MinTimerIntDelayUsec ? m1 - s.MinTimerIntDelayUsec : 0;
    return rest > SLACK_USEC ? rest : SLACK_USEC;
}

bool EveryRunningVcpuReachedRing3()
{
    u32 running = AtomicRead32(&MonState.SmpData.uRunningMask);
    return (running & ~AtomicRead32(&MonState.FirstSwitchToRing3)) == 0;
}

// The guest has CR0.PE set and the step cap of the OS families that need
// small steps is on.
bool StepCapApplies(u32 vcpu)
{
    return AtomicRead32(&Timers().bLimitTimePeriod) && (g_pRegsVTable->GetCr0(vcpu) & CR0_PE);
}

bool GuestIfSet(u32 vcpu) { return (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IF) != 0; }

// A VCPU that has halted or stopped, going by its own request bits.
bool VcpuHalted(u32 vcpu) { return (AtomicRead32(&MonState.Emulate.Cpu[vcpu].uDebugFlags) & DEBUG_FLAGS_HALT) != 0; }

u64 TicksPerUsec() { return MonState.TscRate.uTicksPerUsec; }

// The VCPU that the first timer's last interrupt went to, while it still
// owes the guest work for it and is not halted; else none. A timer that
// never interrupted a VCPU may hold any number there.
u32 VcpuOwingGuestWork()
{
    const SysTimer* head = TimerListFirst();
    u32 v = head ? AtomicRead32(&head->Vcpu) : MAX_VCPUS;
    if (v >= MAX_VCPUS)
        return MAX_VCPUS;
    if (AtomicRead64(&MonState.Tsc.Vcpu[v].u64GuestSysTimeTicks) >= AtomicRead64(&head->NextTimePoint) ||
        (MonState.Emulate.Cpu[v].uDebugFlags & DEBUG_FLAGS_HALT))
        return MAX_VCPUS;
    return v;
}

// A VCPU that was sent a timer interrupt holds virtual time back until it
// has done the guest work owed for it, unless it has stayed at the host
// (not counting the halt it asked for) for the escape time.
bool ProgressGatePassed(u32 current, u64 now)
{
    SystemTimersState& s = Timers();
    u32 gate = AtomicRead32(&s.DisableTimeUpdate);
    u32 owing = VcpuOwingGuestWork();
    if (owing < MAX_VCPUS)
        gate |= 1u << owing;
    if (gate == 0)
        return true;
    gate &= ~(1u << current);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        if (!(gate & (1u << v)) || GetVcpuRunState(v) != VCPU_RUN_AT_HOST)
            continue;
        volatile u64* lastLeft = &MonState.HostSwitch.Vcpu[v].uLastLeftTime;
        u64 left = AtomicRead64(lastLeft);
        if (now <= left)
            continue;
        u64 away = now - left;
        const AppMessage* m = MonState.AppCall.pMessage[v];
        if (m && m->uCommand == APP_CMD_HALT) {
            u64 halt = s.Vcpu[v].HaltDeadline.uResult;
            if (away <= halt)
                continue;
            away -= halt;
        }
        if (away >= PROGRESS_GATE_ESCAPE_USEC) {
            AtomicWrite64(lastLeft, now);
            return true;
        }
    }
    return false;
}

// How far a normal update moves for elapsed system time, before the step
// cap: up to the first expiry (and the coalescing slack), plus catch-up.
u64 NormalAdvance(u64 elapsed, u64 now, u64 headRemaining)
{
    SystemTimersState& s = Timers();
    u64 limit = headRemaining;
    if (s.bCoalescing && EveryRunningVcpuReachedRing3())
        limit = SaturatingAdd(limit, CoalescingSlack());
    if (elapsed >= limit)
        return limit;
    if (s.uRateMode)
        return Min(limit, elapsed + TimeCatchUpAllowance(elapsed, now));
    return elapsed;
}

bool TryTakeTimersLock()
{
    if (!SpinLocksActive())
        return true;
    return SpinLockValue(TimersLock()) > 0 && SpinLockTryTake(TimersLock());
}

// The lock taken for an update must still be held wherever the update
// checks it.
void CheckUpdateLocked(const char* id, u32 line) { TimersLockCheckHeld(id, line); }

void CheckUpdateSeqOdd(const char* id, u32 line)
{
    if (!(AtomicRead32(&Timers().uUpdateSeq) & 1))
        MON_ABORT_AT(line, "%s", id);
}

// Moves virtual time and the emulated guest TSC by step.
void VirtualTimeMove(u64 step)
{
    HypmonData* h = MonState.pHypmonData;
    AtomicWrite64(&h->uVirtTime, AtomicRead64(&h->uVirtTime) + step);
    AtomicAdd64(&MonState.Tsc.EmGuestTsc, step * TicksPerUsec());
    PerfCountAdd(g_PerfCounters.pVirtTimeAdvanced, step);
}

// Takes every timer due at virtual time now out of the list, onto the front
// of expired; periodic ones go back one period later. Returns whether
// MinTimer must be recomputed.
u32 CollectExpiredTimers(u64 now, ListLink* expired)
{
    SystemTimersState& s = Timers();
    u32 recompute = 0;
    for (SysTimer* t = TimerListFirst(); t && t->ExpirationTime <= now; t = TimerListFirst()) {
        ListInsertHead(expired, &t->RunLink);
        ListRemove(&t->QueueLink);
        if (t->Flags & SYSTIMER_PERIODIC) {
            u64 next = t->ExpirationTime + t->InitCounter;
            if (next <= now)
                MON_ABORT("PANIC@52.55(%s, %llu, %llu)", t->name, next, now);
            AtomicWrite64(&t->ExpirationTime, next);
            TimerInsertSortedLocked(t);
        } else {
            TimerSetQueuedLocked(t, 0, 0);
            if (t->InitCounter == s.MinTimer)
                recompute = 1;
        }
    }
    return recompute;
}

// Runs the callbacks of the expired timers, the last collected first, with
// the lock free. While a callback runs no VCPU passes the progress gate; the
// VCPUs it interrupted then owe guest work before time passes the next
// expiry.
void RunExpiredTimers(ListLink* expired)
{
    SystemTimersState& s = Timers();
    u64 owed = (u64)s.MinTimerIntDelayUsec * TicksPerUsec();
    while (!ListIsEmpty(expired)) {
        ListLink* link = expired->pNext;
        ListRemove(link);
        ListInit(link);
        SysTimer* t = LIST_ELEMENT(link, SysTimer, RunLink);
        u32 saved = AtomicXchg32(&s.DisableTimeUpdate, ~0u);
        u32 mask = t->TimerFunc(GetVirtTime(), t->uArgument);
        AtomicAnd32(&s.DisableTimeUpdate, saved | mask);
        for (u32 v = 0; v < MAX_VCPUS; v++) {
            if (!(mask & (1u << v)))
                continue;
            AtomicWrite32(&t->Vcpu, v);
            AtomicWrite64(&t->NextTimePoint, AtomicRead64(&MonState.Tsc.Vcpu[v].u64GuestSysTimeTicks) + owed);
        }
    }
}

// What an update did to the backlog: catch-up pays it back within the
// window's budget, time held back adds to it, and more than a minute of it
// is given up.
void AccountBacklog(u64 total, u64 elapsed, u64 now)
{
    SystemTimersState& s = Timers();
    if (total > elapsed) {
        u64 caughtUp = total - elapsed;
        if (s.RemainingTime < caughtUp)
            MON_ABORT("PANIC@52.50");
        AtomicWrite32(&s.RemainingTime, s.RemainingTime - (u32)caughtUp);
        // The catch-up of the first update of a window counts against that
        // window's budget like every later one.
        if (now / TIME_BUDGET_WINDOW_USEC == s.BudgetWindowStart / TIME_BUDGET_WINDOW_USEC) {
            AtomicWriteRelaxed(&s.uBudgetUsed, s.uBudgetUsed + (u32)caughtUp);
        } else {
            AtomicWriteRelaxed(&s.uBudgetUsed, (u32)caughtUp);
            AtomicWriteRelaxed(&s.BudgetWindowStart, now);
        }
    } else if (total < elapsed) {
        // Summed in 64 bits: a long stay away must not wrap the backlog
        // below the drop limit.
        u64 backlog = (u64)s.RemainingTime + (elapsed - total);
        if (backlog > TIME_BACKLOG_DROP_USEC) {
            u64 msec = backlog / 1000;
            OutputToLog(0, "Skip all remaining time=%u msec!!!", msec > 0xFFFFFFFF ? 0xFFFFFFFFu : (u32)msec);
            backlog = 0;
        }
        AtomicWrite32(&s.RemainingTime, (u32)backlog);
    }
    if (total == elapsed)
        return;
    u32 backlog = s.RemainingTime;
    if (s.uRateMode == 1) {
        AtomicWriteRelaxed(&s.uRate, backlog < 100000 ? 2u : backlog < 500000 ? 3u : backlog < 1000000 ? 10u : 1000000u);
        PerfCountSet(g_PerfCounters.pVirtTimeRate, s.uRate);
    }
    PerfCountSet(g_PerfCounters.pVirtTimeBacklog, backlog);
}

// Waits until no update runs and takes TimersLock.
void TakeLockBetweenUpdates(const char* takeSite, const char* releaseSite)
{
    volatile u32* seq = &Timers().uUpdateSeq;
    for (;;) {
        while (AtomicRead32(seq) & 1)
            HwPause();
        SpinLockAcquire(TimersLock(), takeSite);
        if (!(AtomicRead32(seq) & 1))
            return;
        SpinLockRelease(TimersLock(), releaseSite);
    }
}

// The forced update of GetTimeUsec, on VCPU c.
void ForcedUpdate(u32 c)
{
    SystemTimersState& s = Timers();
    TakeLockBetweenUpdates(TIMERS_LOCK_SITE(699), TIMERS_LOCK_SITE(702));
    u64 now;
    const u64 last = AtomicRead64(&s.LastSysTime);
    if (!GetSystemTime(&now, nullptr) || now <= last) {
        TimersLockCheckHeld("PANIC@52.51", __LINE__);
        SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(723));
        return;
    }
    u64 elapsed = now - last;
    u64 r = TimerHeadRemaining();
    u64 advance = ProgressGatePassed(c, now) ? NormalAdvance(elapsed, now, r) : Min(r, elapsed);
    if (StepCapApplies(c))
        advance = Min(advance, GuestIfSet(c) ? FORCED_CAP_IF_SET_USEC : FORCED_CAP_IF_CLEAR_USEC);
    AdvanceVirtualTime(advance, elapsed, now);
    s.Vcpu[c].bSkipNextUpdate = 1;
}

// The system time went back: a second or more is a new base, less is
// waited out.
void SystemTimeWentBack(u32 c, u64 now)
{
    SystemTimersState& s = Timers();
    if (AtomicRead64(&s.LastSysTime) - now < RESYNC_BEHIND_USEC)
        return;
    OutputToLog(0, "[%u] GetTimeUsec: CurTime(%llx) < LastTime(%llx)", c, now, AtomicRead64(&s.LastSysTime));
    SpinLockAcquire(TimersLock(), TIMERS_LOCK_SITE(626));
    u64 again;
    const u64 last = AtomicRead64(&s.LastSysTime);
    if (GetSystemTime(&again, nullptr) && again < last && last - again >= RESYNC_BEHIND_USEC)
        AtomicWrite64(&s.LastSysTime, again);
    SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(630));
}

} // namespace

u64 TimeCatchUpAllowance(u64 elapsed, u64 now)
{
    SystemTimersState& s = Timers();
    u32 rate = AtomicReadRelaxed(&s.uRate);
    u64 backlog = AtomicRead32(&s.RemainingTime);
    if (!s.uRateMode || rate <= 1 || backlog == 0)
        return 0;
    u64 budget = s.uBacklogLimit;
    const u32 used = AtomicReadRelaxed(&s.uBudgetUsed);
    if (now / TIME_BUDGET_WINDOW_USEC == AtomicReadRelaxed(&s.BudgetWindowStart) / TIME_BUDGET_WINDOW_USEC)
        budget = budget > used ? budget - used : 0;
    return Min(Min(backlog, (rate - 1) * elapsed), budget);
}

void GetTimeUsec(u32 mode)
{
    SystemTimersState& s = Timers();
    u32 c = GetCurrentVcpuNumber();
    u64 now;
    if (s.Vcpu[c].bSkipNextUpdate) {
        s.Vcpu[c].bSkipNextUpdate = 0;
    } else if (SpinLockValue(TimersLock()) <= 0 && mode != TIME_UPDATE_FORCED) {
        // Another VCPU updates: this pass needs no time of its own.
    } else if (!GetSystemTime(&now, nullptr)) {
        // No time to move to: a failed read must not resynchronise to 0.
    } else if (now < AtomicRead64(&s.LastSysTime)) {
        SystemTimeWentBack(c, now);
    } else if (u64 elapsed = now - AtomicRead64(&s.LastSysTime); (u32)elapsed != 0) {
        if (mode == TIME_UPDATE_FORCED) {
            ForcedUpdate(c);
        } else {
            u64 ahead = elapsed + TimeCatchUpAllowance(elapsed, now);
            bool due = (u32)elapsed >= s.uUpdatePeriod || ahead >= TimerHeadRemaining();
            if (due) {
                if (mode == TIME_UPDATE_NORMAL)
                    TryAdvanceVirtualTime(now, 0);
                else if (mode == TIME_UPDATE_NO_CAP)
                    TryAdvanceVirtualTime(now, 1);
                else
                    MON_ABORT("PANIC@52.16(%u)", mode);
            }
        }
    }
    volatile u32* wake = &g_TimerThread.bWakePending[c];
    if (AtomicRead32(wake)) {
        AtomicWrite32(wake, 0);
        SendWakeupTimerThreadRequest(c);
    }
}

bool HaltedVcpuDefersTime(u32 vcpu)
{
    if (!AtomicRead32(&Timers().bLimitTimePeriod))
        return false;
    u32 others = AtomicRead32(&MonState.SmpData.uRunningMask) & ~(1u << vcpu);
    for (; others; others &= others - 1) {
        const u32 v = (u32)__builtin_ctz(others);
        if (v < MonState.SmpData.uVcpuCount && !VcpuHalted(v))
            return true;
    }
    return false;
}

void TryAdvanceVirtualTime(u64 now, u32 noCap)
{
    SystemTimersState& s = Timers();
    u32 c = GetCurrentVcpuNumber();
    if (noCap && HaltedVcpuDefersTime(c))
        return;
    if (!TryTakeTimersLock())
        return;
    if (AtomicRead32(&s.uUpdateSeq) & 1) {
        SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(713));
        return;
    }
    const u64 last = AtomicRead64(&s.LastSysTime);
    if (!ProgressGatePassed(c, now) || now <= last) {
        SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(723));
        return;
    }
    u64 elapsed = now - last;
    u64 r = TimerHeadRemaining();
    u64 advance = NormalAdvance(elapsed, now, r);
    if (elapsed < s.uUpdatePeriod && advance < r) {
        SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(723));
        return;
    }
    if (!noCap && StepCapApplies(c))
        advance = Min(advance, GuestIfSet(c) ? s.uMinTimerDelta : CAP_IF_CLEAR_USEC);
    AdvanceVirtualTime(advance, elapsed, now);
}

void AdvanceVirtualTime(u64 advance, u64 elapsed, u64 now)
{
    SystemTimersState& s = Timers();
    CheckUpdateLocked("PANIC@52.52", __LINE__);
    if (ListIsEmpty(&s.TimerList))
        MON_ABORT("PANIC@52.54");
    AtomicAdd32(&s.uUpdateSeq, 1);
    u64 total = 0;
    ListLink expired;
    ListInit(&expired);
    for (;;) {
        u64 step = Min(advance, TimerHeadRemaining());
        CheckUpdateLocked("PANIC@52.58", __LINE__);
        CheckUpdateSeqOdd("PANIC@52.59", __LINE__);
        VirtualTimeMove(step);

        u64 vt = GetVirtTime();
        u32 recompute = CollectExpiredTimers(vt, &expired);
        PmTimerStep(&expired);
        UpdateTimerResolution(recompute);
        SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(745));

        CheckUpdateSeqOdd("PANIC@52.49", __LINE__);
        RunExpiredTimers(&expired);

        advance -= step;
        total += step;
        if (advance == 0)
            break;
        SpinLockAcquire(TimersLock(), TIMERS_LOCK_SITE(755));
        advance = Min(advance, CoalescingSlack());
    }
    AccountBacklog(total, elapsed, now);
    if (now > AtomicRead64(&s.LastSysTime))
        AtomicWrite64(&s.LastSysTime, now);
    StoreFence();
    AtomicAdd32(&s.uUpdateSeq, 1);
}

u64 VirtTimeAdvance()
{
    SystemTimersState& s = Timers();
    if (!TryTakeTimersLock())
        return GetVirtTime();
    if (AtomicRead32(&s.uUpdateSeq) & 1) {
        SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(713));
        return GetVirtTime();
    }
    u64 now, advance = 0;
    const u64 last = AtomicRead64(&s.LastSysTime);
    if (!StepCapApplies(GetCurrentVcpuNumber()) && GetSystemTime(&now, nullptr) && now > last) {
        // The first expiry is always at least 1 microsecond ahead here:
        // every update takes all due timers before it ends.
        u64 r = TimerHeadRemaining();
        advance = Min(now - last, r ? r - 1 : 0);
    }
    if (advance == 0) {
        SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(723));
        return GetVirtTime();
    }
    AtomicAdd32(&s.uUpdateSeq, 1);
    CheckUpdateLocked("PANIC@52.58", __LINE__);
    CheckUpdateSeqOdd("PANIC@52.59", __LINE__);
    VirtualTimeMove(advance);
    SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(723));
    // Only what was given: the rest of the system time is still owed.
    AtomicWrite64(&s.LastSysTime, AtomicRead64(&s.LastSysTime) + advance);
    StoreFence();
    AtomicAdd32(&s.uUpdateSeq, 1);
    return GetVirtTime();
}

// An update accounts the backlog after its callbacks, with the lock free
// but its sequence word odd: the clear waits for it to end, so that it is
// neither lost nor taken for a catch-up the backlog cannot pay.
void ClearTimeBacklog()
{
    TakeLockBetweenUpdates(TIMERS_LOCK_SITE(1955), TIMERS_LOCK_SITE(1957));
    AtomicWrite32(&Timers().RemainingTime, 0);
    SpinLockRelease(TimersLock(), TIMERS_LOCK_SITE(1957));
}

u32 GetTimeBacklog() { return AtomicRead32(&Timers().RemainingTime); }

void ResyncLastSysTime()
{
    u64 now;
    if (GetSystemTime(&now, nullptr))
        AtomicWrite64(&Timers().LastSysTime, now);
}

u32 VirtTimeSetFlags(u32 bits) { return AtomicOr32(&Timers().ParavirtGuestClock, bits); }

u32 VirtTimeClearFlags(u32 bits) { return AtomicAnd32(&Timers().ParavirtGuestClock, ~bits); }

} // namespace Mon
