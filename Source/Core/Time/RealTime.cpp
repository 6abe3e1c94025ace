#include "Core/Time/RealTime.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/RealTimeState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/DeviceCalls.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/Time/Tsc.h"

#define MON_SOURCE_FILE "Core\\RealTime"

namespace Mon {

namespace {

constexpr u32 SERVICE_RTIMER_PERIOD = 1000000;

#define RTIMERS_LOCK_SITE(line) MON_LOCK_SITE_AT("&MonState.RTimers.Lock", line)

// Takes the lock for a start or a stop of t.
void RTimersLockFor(const RTimer* t, const char* site)
{
    SpinLock* lock = &MonState.RTimers.Lock;
    SpinLockAcquire(lock, site);
    if (SpinLocksActive() && SpinLockValue(lock) > 0)
        MON_ABORT("PANIC@51.02 (%s)", t->name);
}

void RTimerUnlink(RTimer* t)
{
    ListRemove(&t->Link);
    t->Flags &= ~RTIMER_LINKED;
}

// Before the first timer that expires no earlier: a timer started later
// runs first among equal expiries.
void RTimerInsert(RTimer* t)
{
    ListLink* head = &MonState.RTimers.List;
    ListLink* at = head->pNext;
    while (at != head && LIST_ELEMENT(at, RTimer, Link)->uExpiry < t->uExpiry)
        at = at->pNext;
    ListInsertAfter(at->pPrev, &t->Link);
    t->Flags |= RTIMER_LINKED;
}

// The system time as the timers take it: 0 when the TSC cannot give one.
u64 SystemTimeOrZero()
{
    u64 now = 0;
    GetSystemTime(&now, nullptr);
    return now;
}

RTimer* RTimersFirst()
{
    ListLink* first = ListFirstUnlocked(&MonState.RTimers.List);
    return first ? LIST_ELEMENT(first, RTimer, Link) : nullptr;
}

} // namespace

void RTimersInit()
{
    RTimersState& rt = MonState.RTimers;
    memset(&rt, 0, sizeof rt);
    SpinLockInit(&rt.Lock, RTIMERS_LOCK_SITE(40));
    ListInit(&rt.List);
}

void RTimerInit(RTimer* t, RTimerFunc callback, u64 argument, u32 flags, const char* name)
{
    if (!callback)
        MON_ABORT("PANIC@51.01 (%s)", name);
    if (!name)
        MON_ABORT("PANIC@51.04 (%s)", name);
    t->uExpiry = 0;
    t->uPeriod = 0;
    t->Flags = flags;
    t->pfnCallback = callback;
    t->uArgument = argument;
    strncpy(t->name, name, RTIMER_NAME_CHARS);
    t->name[RTIMER_NAME_CHARS] = '\0';
}

void RTimerStart(RTimer* t, u32 period)
{
    // A period of 0 would re-arm a periodic timer at the pass that fired
    // it, for ever. Device models that take a period from the guest must
    // not pass 0: they check the guest's value before starting.
    if (period == 0)
        MON_ABORT("PANIC@51.03 (%s)", t->name);
    RTimersLockFor(t, RTIMERS_LOCK_SITE(94));
    if (t->Flags & RTIMER_STARTED) {
        if (t->Flags & RTIMER_LINKED)
            RTimerUnlink(t);
        t->Flags &= ~RTIMER_STARTED;
    }
    t->uPeriod = period;
    AtomicWrite64(&t->uExpiry, SystemTimeOrZero() + period);
    t->Flags |= RTIMER_STARTED;
    RTimerInsert(t);
    SpinLockRelease(&MonState.RTimers.Lock, RTIMERS_LOCK_SITE(103));
}

void RTimerStop(RTimer* t)
{
    RTimersLockFor(t, RTIMERS_LOCK_SITE(84));
    if (t->Flags & RTIMER_STARTED) {
        if (t->Flags & RTIMER_LINKED)
            RTimerUnlink(t);
        t->Flags &= ~RTIMER_STARTED;
    }
    SpinLockRelease(&MonState.RTimers.Lock, RTIMERS_LOCK_SITE(86));
}

u32 RTimerRemaining(RTimer* t)
{
    if (!(t->Flags & RTIMER_STARTED))
        return 0;
    u64 expiry = AtomicRead64(&t->uExpiry);
    u64 now = SystemTimeOrZero();
    return now < expiry ? (u32)(expiry - now) : 0;
}

u64 RTimeSinceStart()
{
    u64 now = SystemTimeOrZero();
    u64 start = MonState.RTimers.uStartTime;
    return now > start ? now - start : 0;
}

void ServiceRTimers()
{
    SpinLock* lock = &MonState.RTimers.Lock;
    u64 now;
    if (SpinLockValue(lock) <= 0 || !GetSystemTime(&now, nullptr))
        return;
    RTimer* first = RTimersFirst();
    if (!first || AtomicRead64(&first->uExpiry) > now)
        return;
    if (SpinLocksActive() && !SpinLockTryTake(lock))
        return;
    RTimersExpireLocked(now);
}

// Periodic timers are re-armed from the time of this pass, not from their
// last expiry: a late pass delays every later expiry.
void RTimersExpireLocked(u64 now)
{
    SpinLock* lock = &MonState.RTimers.Lock;
    for (;;) {
        RTimer* t = RTimersFirst();
        if (!t || now < t->uExpiry)
            break;
        RTimerUnlink(t);
        SpinLockRelease(lock, RTIMERS_LOCK_SITE(136));
        t->pfnCallback(t->uArgument);
        SpinLockAcquire(lock, RTIMERS_LOCK_SITE(138));
        // A callback that restarted or stopped its timer has the last word.
        if ((t->Flags & (RTIMER_STARTED | RTIMER_LINKED)) != RTIMER_STARTED)
            continue;
        if (t->Flags & RTIMER_PERIODIC) {
            AtomicWrite64(&t->uExpiry, now + t->uPeriod);
            RTimerInsert(t);
        } else {
            t->Flags &= ~RTIMER_STARTED;
        }
    }
    SpinLockRelease(lock, RTIMERS_LOCK_SITE(177));
}

void DumpRTimers()
{
    SpinLock* lock = &MonState.RTimers.Lock;
    OutputToLogNoFlags("------ Real Timers State ------");
    OutputToLogNoFlags("System time: %I64u", SystemTimeOrZero());
    if (SpinLocksActive() && !SpinLockTryTake(lock)) {
        OutputToLogNoFlags("RTimers lock is already taken! Can't dump timers.");
        return;
    }
    ListLink* head = &MonState.RTimers.List;
    // Before the first start the list is not linked yet.
    for (ListLink* l = head->pNext; l && l != head; l = l->pNext) {
        const RTimer* t = LIST_ELEMENT(l, RTimer, Link);
        OutputToLogNoFlags("%s exp_time=%I64u init_cnt=%u %s", t->name, t->uExpiry, t->uPeriod,
                           (t->Flags & RTIMER_PERIODIC) ? "periodic" : "one-shot");
    }
    SpinLockRelease(lock, RTIMERS_LOCK_SITE(199));
}

// The VGA scan timer joins the first start with the VGA model.
void ServiceRTimerStart()
{
    if (VtxPreemptionTimerActive())
        SendDisableTimerThreadRequest();
    // Without a system time both keep what the start-up left: 0.
    u64 now;
    if (GetSystemTime(&now, nullptr)) {
        AtomicWrite64(&MonState.SystemTimers.LastSysTime, now);
        MonState.RTimers.uStartTime = now;
    }
    RTimer* service = &MonState.RTimers.ServiceTimer;
    RTimerInit(service, ServiceRTimerTick, 0, RTIMER_PERIODIC, "ServiceRTimer");
    RTimerStart(service, SERVICE_RTIMER_PERIOD);
    PerfCountSet(g_PerfCounters.pVirtTimeRate, MonState.SystemTimers.uRate);
    VgaScanTimerStart();
}

} // namespace Mon
