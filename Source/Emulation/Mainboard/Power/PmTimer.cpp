#include "Core/Time/PmTimer.h"
#include "Ca/Ziva.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonParam.h"
#include "Core/Time/TscState.h"
#include "Core/MonSmp.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Core/MonStateShare.h"

#define MON_SOURCE_FILE "Core\\VirtTime"

namespace Mon {

namespace {

// PM timer ticks per microsecond (3.579545) in 32.32 fixed point.
constexpr u64 PM_TICKS_PER_USEC_FIXED = 15374028709;
constexpr u32 PM_COUNTER_OVERFLOW_BIT = 0x800000;

PowerManState& Pm() { return g_PowerManState; }

// The time left in the current period.
u64 PmTimeLeft()
{
    const SysTimer& t = Pm().PMTimer;
    return TimerIsQueued(&t) ? TimerExpiration(&t) - GetVirtTime() : TimerExpiration(&t);
}

bool PmAsyncAllowed()
{
    return !MonState.bAsyncPmTimerEnabled && AtomicRead32(&MonState.SystemTimers.ParavirtGuestClock) == 0 &&
           MonState.Param.bEnableAsyncPMTimer && Pm().bACPIEnabled && AtomicRead32(&MonState.Tsc.bNativeRdtscEnabled) &&
           (MonState.Param.bSyncTsc || MonState.SmpData.uVcpuCount == 1);
}

void PmEnterAsync()
{
    SysTimer* t = &Pm().PMTimer;
    if (TimerIsQueued(t))
        StopTimerLocked(t);
    MonState.bAsyncPmTimerEnabled = 1;
    MonState.u64AsyncPmTime = GetGuestTsc(GetCurrentVcpuNumber());
}

// The asynchronous timer follows the guest TSC; the fraction of a
// microsecond stays unaccounted. Of a jump past the end of the period at
// most one further period counts in this step; the rest is accounted by the
// next steps. Returns whether the period ended.
bool PmAsyncAccount()
{
    u64 tsc = GetGuestTsc(GetCurrentVcpuNumber());
    u64 since = MonState.u64AsyncPmTime;
    if (tsc <= since)
        return false;
    u64 ticksPerUsec = MonState.TscRate.uTicksPerUsec;
    u64 d = tsc - since;
    u64 us = TscToUsec(d);
    u64 accounted = tsc - (d - us * ticksPerUsec);
    SysTimer* t = &Pm().PMTimer;
    u64 left = TimerExpiration(t);
    if (us < left) {
        AtomicWrite64(&t->ExpirationTime, left - us);
        MonState.u64AsyncPmTime = accounted;
        return false;
    }
    u64 past = us - left;
    if (past < PM_TIMER_PERIOD_USEC) {
        MonState.u64AsyncPmTime = accounted;
    } else {
        MonState.u64AsyncPmTime = accounted - (past - (PM_TIMER_PERIOD_USEC - 1)) * ticksPerUsec;
        past = PM_TIMER_PERIOD_USEC - 1;
    }
    AtomicWrite64(&t->ExpirationTime, PM_TIMER_PERIOD_USEC - past);
    return true;
}

void PmSetRegister(bool overflow)
{
    PowerManState& pm = Pm();
    if (overflow)
        pm.uiPMTimerCounterBase ^= PM_COUNTER_OVERFLOW_BIT;
    AtomicWriteRelaxed(&pm.ACPIState.PM1_TMR, PmTimerCounter());
    if (overflow)
        ZivaSetSharedTime();
    else
        ZivaAdvanceSharedTime();
}

} // namespace

u32 PmTimerCounter()
{
    u64 elapsed = PM_TIMER_PERIOD_USEC - PmTimeLeft();
    u64 ticks = MulHigh64(elapsed, PM_TICKS_PER_USEC_FIXED) ? ~0ull : elapsed * PM_TICKS_PER_USEC_FIXED >> 32;
    if (ticks >= PM_COUNTER_OVERFLOW_BIT)
        MON_ABORT("PM timer counter=0x%x overflow", (u32)ticks);
    return Pm().uiPMTimerCounterBase + (u32)ticks;
}

void PmTimerStep(ListLink* expired)
{
    PowerManState& pm = Pm();
    if (!pm.bACPIEnabled)
        return;
    ListLink* run = &pm.PMTimer.RunLink;
    if (MonState.bAsyncPmTimerEnabled && PmAsyncAccount() && ListIsEmpty(run))
        ListInsertHead(expired, run);
    PmSetRegister(!ListIsEmpty(run));
}

void PmTimerSync()
{
    SpinLock* lock = &MonState.SystemTimers.TimersLock;
    SpinLockAcquire(lock, TIMERS_LOCK_SITE(347));
    AtomicWriteRelaxed(&Pm().ACPIState.PM1_TMR, PmTimerCounter());
    ZivaSetSharedTime();
    SpinLockRelease(lock, TIMERS_LOCK_SITE(350));
}

void PmTimerSetActive(u32 acpiEnabled)
{
    PowerManState& pm = Pm();
    SpinLock* lock = &MonState.SystemTimers.TimersLock;
    SpinLockAcquire(lock, TIMERS_LOCK_SITE(1608));
    pm.bACPIEnabled = acpiEnabled;
    SysTimer* t = &pm.PMTimer;
    if (acpiEnabled) {
        if (PmAsyncAllowed())
            PmEnterAsync();
        else if (!MonState.bAsyncPmTimerEnabled && !TimerIsQueued(t))
            StartTimerLocked(t, PM_TIMER_PERIOD_USEC, SYSTIMER_PERIODIC);
    } else if (MonState.bAsyncPmTimerEnabled) {
        MonState.bAsyncPmTimerEnabled = 0;
    } else if (TimerIsQueued(t)) {
        StopTimerLocked(t);
    }
    SpinLockRelease(lock, TIMERS_LOCK_SITE(1622));
}

void PmTimerEnterAsyncIfAllowed()
{
    if (PmAsyncAllowed())
        PmEnterAsync();
}

// The timer is queued again with what was left of its period.
void PmTimerLeaveAsync()
{
    if (!MonState.bAsyncPmTimerEnabled)
        return;
    MonState.bAsyncPmTimerEnabled = 0;
    PowerManState& pm = Pm();
    if (pm.bACPIEnabled)
        StartTimerLockedDelayed(&pm.PMTimer, pm.PMTimer.ExpirationTime, PM_TIMER_PERIOD_USEC, SYSTIMER_PERIODIC);
}

} // namespace Mon
