// Least form of the virtual-time timers: the record, the sorted list and
// its lock, start and stop. Virtual time itself only moves once the
// virtual-time module exists.
#include "Core/VirtTime.h"
#include "Core/Abort.h"
#include "Core/Log.h"
#include "Core/MonitorState.h"
#include "Core/Watchdog.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

void TimersLockCheckHeld(const char* id, u32 line)
{
    if (SpinLocksActive() && SpinLockValue(&MonState.SystemTimers.TimersLock) > 0)
        AbortRaw("Core\\VirtTime", line, "%s", id);
}

namespace {

// Sets the queued bit and the absolute expiry under the timer sequence word.
void TimerSetQueued(SysTimer* t, u32 queued, u64 expiration)
{
    SystemTimersState& s = MonState.SystemTimers;
    AtomicAdd32(&s.uTimerSeq, 1);
    StoreFence();
    t->Flags = queued ? t->Flags | SYSTIMER_QUEUED : t->Flags & ~SYSTIMER_QUEUED;
    AtomicWrite64(&t->ExpirationTime, expiration);
    StoreFence();
    AtomicAdd32(&s.uTimerSeq, 1);
}

} // namespace

u64 GetVirtTime() { return AtomicRead64(&MonState.pHypmonData->uVirtTime); }

void InitTimer(SysTimer* t, SysTimerFunc callback, u64 argument, u64 count, const char* name)
{
    if (!callback)
        AbortRaw("Core\\VirtTime", __LINE__, "PANIC@52.2 (%s)", name);
    if (!name)
        AbortRaw("Core\\VirtTime", __LINE__, "PANIC@52.3 (%s)", name);
    t->NextTimePoint = 0;
    t->ExpirationTime = count;
    t->InitCounter = count;
    t->TimerFunc = callback;
    t->uArgument = argument;
    t->Flags = 0;
    strncpy(t->name, name, SYSTIMER_NAME_MAX);
    t->name[SYSTIMER_NAME_MAX] = '\0';
    ListInit(&t->RunLink);
}

void StartTimerLocked(SysTimer* t, u64 period, u32 flags)
{
    SystemTimersState& s = MonState.SystemTimers;
    TimersLockCheckHeld("PANIC@52.61", __LINE__);
    if (TimerIsQueued(t))
        StopTimerLocked(t);
    t->Flags = (t->Flags & ~SYSTIMER_PERIODIC) | (flags & SYSTIMER_PERIODIC);
    t->InitCounter = period;
    if (period == 0)
        AbortRaw("Core\\VirtTime", __LINE__, "PANIC@52.42(%s)", t->name);
    TimerSetQueued(t, 1, GetVirtTime() + period);

    ListLink* at = s.TimerList.pNext;
    while (at != &s.TimerList && LIST_ELEMENT(at, SysTimer, QueueLink)->ExpirationTime < t->ExpirationTime)
        at = at->pNext;
    ListInsertAfter(at->pPrev, &t->QueueLink);

    if (period < s.MinTimer) {
        s.MinTimer = period;
        UpdateTimerResolution(0);
    }
}

void StartTimer(SysTimer* t, u64 period, u32 flags)
{
    SpinLockAcquire(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:551");
    StartTimerLocked(t, period, flags);
    SpinLockRelease(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:553");
}

void StopTimerLocked(SysTimer* t)
{
    TimersLockCheckHeld("PANIC@52.45", __LINE__);
    if (!TimerIsQueued(t))
        return;
    ListRemove(&t->QueueLink);
    if (t->InitCounter == MonState.SystemTimers.MinTimer)
        UpdateTimerResolution(1);
    TimerSetQueued(t, 0, t->ExpirationTime - GetVirtTime());
}

void StopTimer(SysTimer* t)
{
    if (!TimerIsQueued(t))
        return;
    SpinLockAcquire(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:136");
    StopTimerLocked(t);
    SpinLockRelease(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:138");
}

void UpdateMinTimer()
{
    SystemTimersState& s = MonState.SystemTimers;
    u64 m = ~0ull;
    for (ListLink* l = s.TimerList.pNext; l != &s.TimerList; l = l->pNext) {
        u64 period = LIST_ELEMENT(l, SysTimer, QueueLink)->InitCounter;
        if (period < m)
            m = period;
    }
    if (m == s.MinTimer)
        return;
    s.MinTimer = m;
    if (s.bLimitTimePeriod) {
        u32 delta = (u32)(m / s.uMinTimerCoefficient + 1);
        s.uMinTimerDelta = delta > 100 ? delta : 100;
    }
}

// Least form: the time settings come with the virtual-time timers; the
// blocking DPCs of the time subsystem exist from init on.
void VirtTimeInit()
{
    SpinLockInit(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:80");
    ListInit(&MonState.SystemTimers.TimerList);
    DpcInit(&MonState.Tsc.NativeRdtscOffDpc, NativeRdtscOff, 0);
    DpcInit(&MonState.Tsc.TscRebaseDpc, RebaseTscOffsets, 0);
}

// Least form: virtual time moves only once the virtual-time module exists.
void GetTimeUsec(u32) {}

// Least form: the time left to the first queued timer, or a second when
// none is queued (the CMOS clock's timer is always queued once the devices
// exist).
u64 HaltSleepDeadline(u32, u64)
{
    constexpr u64 NO_TIMER_USEC = 1000000;
    SystemTimersState& s = MonState.SystemTimers;
    u64 left = NO_TIMER_USEC;
    SpinLockAcquire(&s.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:611");
    if (s.TimerList.pNext && s.TimerList.pNext != &s.TimerList) {
        u64 expiry = LIST_ELEMENT(s.TimerList.pNext, SysTimer, QueueLink)->ExpirationTime;
        u64 now = GetVirtTime();
        left = expiry > now ? expiry - now : 1;
    }
    SpinLockRelease(&s.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:617");
    return left;
}

} // namespace Mon
