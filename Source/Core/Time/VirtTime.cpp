// Virtual-time timers: the record, the sorted list and its lock, start and
// stop, and the dump.
#include "Core/Time/VirtTime.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Time/TscState.h"
#include "Core/Time/Watchdog.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

// Keeps the queued timers in a list sorted by absolute expiry in virtual time, with TimersLock
// guarding every change to the list. Starting a timer takes it off the list if needed, sets its
// expiry, links it in and lowers MinTimer when its period is the shortest; stopping turns the
// expiry back into time left. Flags and expiry change together under a sequence word, because some
// readers look at them without the lock. The functions ending in Locked expect the caller to hold
// it.
#define MON_SOURCE_FILE "Core\\VirtTime"

namespace Mon {

// A lock value above 0 means free. The test says only that somebody holds the lock, not that the
// caller does.
void TimersLockCheckHeld(const char* id, u32 line)
{
    if (SpinLocksActive() && SpinLockValue(&MonState.SystemTimers.TimersLock) > 0)
        MON_ABORT_AT(line, "%s", id);
}

// Under the timer sequence word, so that the lock-free readers see both or
// neither.
void TimerSetQueuedLocked(SysTimer* t, u32 queued, u64 expiration)
{
    SystemTimersState& s = MonState.SystemTimers;
    // The count is odd between the two additions. The expiry changes meaning with the queued bit,
    // so a reader mixing old and new could take 800 microseconds left for an absolute time.
    AtomicAdd32(&s.uTimerSeq, 1);
    StoreFence();
    AtomicWrite32(&t->Flags, queued ? t->Flags | SYSTIMER_QUEUED : t->Flags & ~SYSTIMER_QUEUED);
    AtomicWrite64(&t->ExpirationTime, expiration);
    StoreFence();
    AtomicAdd32(&s.uTimerSeq, 1);
}

// Before the first timer that expires no earlier: of two timers with one
// expiry, the one queued later fires first.
void TimerInsertSortedLocked(SysTimer* t)
{
    ListLink* head = &MonState.SystemTimers.TimerList;
    ListLink* at = head->pNext;
    while (at != head && LIST_ELEMENT(at, SysTimer, QueueLink)->ExpirationTime < t->ExpirationTime)
        at = at->pNext;
    // If the walk reached the head, its pPrev is the last timer and this appends; in an empty list
    // it is the head itself.
    ListInsertAfter(at->pPrev, &t->QueueLink);
}

u64 GetVirtTime() { return AtomicRead64(&MonState.pHypmonData->uVirtTime); }

SysTimer* TimerListFirst()
{
    ListLink* first = ListFirstUnlocked(&MonState.SystemTimers.TimerList);
    return first ? LIST_ELEMENT(first, SysTimer, QueueLink) : nullptr;
}

u64 TimerHeadRemaining()
{
    const SysTimer* first = TimerListFirst();
    if (!first)
        return ~0ull;
    u64 expiry = TimerExpiration(first);
    u64 now = GetVirtTime();
    // An overdue timer has 0 left; the plain difference would wrap to a very long wait.
    return expiry > now ? expiry - now : 0;
}

void InitTimer(SysTimer* t, SysTimerFunc callback, u64 argument, u64 count, const char* name)
{
    if (!callback)
        MON_ABORT("PANIC@52.2 (%s)", name);
    if (!name)
        MON_ABORT("PANIC@52.3 (%s)", name);
    if (LogLevelOn(2))
        OutputToLog(2, "[InitTimer] %s cnt=%llu", name, count);
    // The timer starts out unqueued, so its expiry field holds a time left. Must not be called on
    // a queued timer: the queued bit would be cleared while the list still links to it.
    t->NextTimePoint = 0;
    t->ExpirationTime = count;
    t->InitCounter = count;
    t->TimerFunc = callback;
    t->uArgument = argument;
    t->Flags = 0;
    // A name of 32 characters or more is copied without a terminator, so the extra last byte of
    // the array is set by hand.
    strncpy(t->name, name, SYSTIMER_NAME_MAX);
    t->name[SYSTIMER_NAME_MAX] = '\0';
    ListInit(&t->RunLink);
}

void StartTimerLockedDelayed(SysTimer* t, u64 firstDelay, u64 period, u32 flags)
{
    SystemTimersState& s = MonState.SystemTimers;
    TimersLockCheckHeld("PANIC@52.61", __LINE__);
    // Linking a timer that is still in the list would corrupt it. The time left that the stop
    // stores is overwritten below.
    if (TimerIsQueued(t))
        StopTimerLocked(t);
    // Stored whole: the deadline computation reads them without the lock.
    AtomicWrite32(&t->Flags, (t->Flags & ~SYSTIMER_PERIODIC) | (flags & SYSTIMER_PERIODIC));
    AtomicWrite64(&t->InitCounter, period);
    // A period of 0 would make a periodic timer expire again at the same
    // virtual time for ever. Device models that take a period from the
    // guest must not pass 0: they check the guest's value before starting.
    if (period == 0)
        MON_ABORT("PANIC@52.42(%s)", t->name);
    // The expiry has to be in place before the insertion, which sorts by it.
    TimerSetQueuedLocked(t, 1, GetVirtTime() + firstDelay);
    TimerInsertSortedLocked(t);

    // A start can only lower the minimum, so one comparison does. With no timer queued MinTimer is
    // all ones, and any smaller period replaces it.
    if (period < s.MinTimer) {
        AtomicWrite64(&s.MinTimer, period);
        if (s.bLimitTimePeriod) {
            // With a coefficient of 4, a period of 1000 gives a step cap of 251, while a period of
            // 100 gives 26, which is raised to 100.
            u32 delta = (u32)(period / s.uMinTimerCoefficient + 1);
            s.uMinTimerDelta = delta > 100 ? delta : 100;
        }
        UpdateTimerResolution(0);
    }
}

void StartTimerLocked(SysTimer* t, u64 period, u32 flags) { StartTimerLockedDelayed(t, period, period, flags); }

void StartTimer(SysTimer* t, u64 period, u32 flags)
{
    SpinLockAcquire(&MonState.SystemTimers.TimersLock, TIMERS_LOCK_SITE(551));
    StartTimerLocked(t, period, flags);
    SpinLockRelease(&MonState.SystemTimers.TimersLock, TIMERS_LOCK_SITE(553));
}

void StopTimerLocked(SysTimer* t)
{
    TimersLockCheckHeld("PANIC@52.45", __LINE__);
    if (!TimerIsQueued(t))
        return;
    ListRemove(&t->QueueLink);
    // Only the removal of a timer with the smallest period can raise the minimum; for any other
    // period the resolution stays as it is.
    if (t->InitCounter == MonState.SystemTimers.MinTimer)
        UpdateTimerResolution(1);
    // From here the field holds the time left: an expiry of 5000 stopped at virtual time 4200
    // leaves 800.
    TimerSetQueuedLocked(t, 0, t->ExpirationTime - GetVirtTime());
}

void StopTimer(SysTimer* t)
{
    // A look without the lock spares idle timers the locking. StopTimerLocked looks again, since
    // the timer may have been taken off the list in between.
    if (!TimerIsQueued(t))
        return;
    SpinLockAcquire(&MonState.SystemTimers.TimersLock, TIMERS_LOCK_SITE(136));
    StopTimerLocked(t);
    SpinLockRelease(&MonState.SystemTimers.TimersLock, TIMERS_LOCK_SITE(138));
}

u32 CallWithTimersLock(u32 (*fn)(u64 now, u64 argument), u64 argument)
{
    SpinLock* lock = &MonState.SystemTimers.TimersLock;
    SpinLockAcquire(lock, TIMERS_LOCK_SITE(1970));
    // Virtual time is read after the lock is taken, so time spent waiting for the lock does not
    // make it stale. fn already runs under the lock and has to use the Locked functions.
    u32 result = fn(GetVirtTime(), argument);
    SpinLockRelease(lock, TIMERS_LOCK_SITE(1972));
    return result;
}

void UpdateMinTimer()
{
    SystemTimersState& s = MonState.SystemTimers;
    // Stays all ones when the list is empty, the value that stands for no timer.
    u64 m = ~0ull;
    for (ListLink* l = s.TimerList.pNext; l && l != &s.TimerList; l = l->pNext) {
        u64 period = LIST_ELEMENT(l, SysTimer, QueueLink)->InitCounter;
        if (period < m)
            m = period;
    }
    if (m == s.MinTimer)
        return;
    AtomicWrite64(&s.MinTimer, m);
    if (s.bLimitTimePeriod) {
        u32 delta = (u32)(m / s.uMinTimerCoefficient + 1);
        s.uMinTimerDelta = delta > 100 ? delta : 100;
    }
}

void DumpTimers()
{
    SystemTimersState& s = MonState.SystemTimers;
    OutputToLogNoFlags("------ Timers state ------");
    // Gives up instead of waiting, so a dump requested while the lock is held, even by this VCPU,
    // cannot hang.
    if (SpinLocksActive() && (SpinLockValue(&s.TimersLock) <= 0 || !SpinLockTryTake(&s.TimersLock))) {
        OutputToLogNoFlags("Timers lock is already taken! Can't dump timers.");
        return;
    }
    OutputToLogNoFlags("Native RDTSC %s", MonState.Tsc.bNativeRdtscEnabled ? "enabled" : "disabled");
    OutputToLogNoFlags("Invariant TSC %s", MonState.Tsc.bInvariantTsc ? "enabled" : "disabled");
    OutputToLogNoFlags("Guest time: %I64u", GetVirtTime());
    OutputToLogNoFlags("Backlog time: %u", s.RemainingTime);
    for (ListLink* l = s.TimerList.pNext; l && l != &s.TimerList; l = l->pNext) {
        const SysTimer* t = LIST_ELEMENT(l, SysTimer, QueueLink);
        OutputToLogNoFlags("%s exp_time=%I64u init_cnt=%64u %s", t->name, t->ExpirationTime, (u32)t->InitCounter,
                           (t->Flags & SYSTIMER_PERIODIC) ? "periodic" : "one-shot");
    }
    SpinLockRelease(&s.TimersLock, TIMERS_LOCK_SITE(1950));
}

} // namespace Mon
