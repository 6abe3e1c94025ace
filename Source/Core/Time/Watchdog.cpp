/*
 * Chooses how often the host's timer thread runs, and makes VCPUs wait for one that stays silent
 * after an IPI. The watchdog has two stages: an IPI sets the target's armed flag and queues one
 * shared start timer, whose handler starts a timer for each VCPU still armed; when that one fires,
 * the VCPU's bit goes into uWatchdogMask. Other VCPUs poll the mask and wait at the host until the
 * bit clears or its VCPU leaves uRunningMask. Timers are started under TimersLock, while the armed
 * flags and the mask are atomics.
 */
#include "Core/Time/Watchdog.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Paging/SystemFlags.h"
#include "AtomicOps.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Time/VirtTime.h"

#define MON_SOURCE_FILE "Core\\VirtTime"

namespace Mon {

TimerThreadState g_TimerThread;

namespace {

constexpr u32 HIGH_RES_PERIOD_USEC = 976;
constexpr u32 WATCHDOG_WAIT_USEC = 1000;

void TimerThreadSetPeriod(u32 period)
{
    g_TimerThread.uPeriod = period;
    AtomicWrite32(&MonState.pHypmonData->uTimerPeriod, period);
}

} // namespace

void UpdateTimerResolution(u32 recompute)
{
    TimerThreadState& tt = g_TimerThread;
    TimersLockCheckHeld("PANIC@52.46", __LINE__);
    if (recompute) {
        TimersLockCheckHeld("PANIC@52.56", __LINE__);
        UpdateMinTimer();
    }
    // Tested after the recompute, so that MinTimer is current even when the period is left alone.
    if (VtxPreemptionTimerActive())
        return;

    if (tt.uThreshold > MonState.SystemTimers.MinTimer) {
        tt.LowResSince = 0;
        if (tt.uPeriod == tt.uLowResPeriod) {
            TimerThreadSetPeriod(HIGH_RES_PERIOD_USEC);
            tt.bWakePending[GetCurrentVcpuNumber()] = 1;
        }
        return;
    }
    if (tt.uPeriod == tt.uLowResPeriod)
        return;
    // A failed read is no time: it must neither start nor end the hold.
    u64 now;
    if (!GetSystemTime(&now, nullptr))
        return;
    if (tt.LowResSince == 0) {
        tt.LowResSince = now;
        return;
    }
    if (now - tt.LowResSince < tt.LowResHold)
        return;
    TimerThreadSetPeriod(tt.uLowResPeriod);
}

void WatchdogStartOnIpi(u32 target)
{
    SystemTimersState& s = MonState.SystemTimers;
    if (!VcpuStarted(target) || !s.bWatchdogEnabled)
        return;
    // The armed flags are set by IPI senders and cleared by their owners
    // without a lock; the timer handlers look again before they act.
    AtomicWrite32(&s.Vcpu[target].bWatchdogArmed, 1);
    // The flag is set before this look: a start timer already queued scans the flags when it fires
    // and finds this target too, so a burst of IPIs shares one timer.
    if (TimerIsQueued(&s.WatchdogStartTimer))
        return;
    SpinLockAcquire(&s.TimersLock, TIMERS_LOCK_SITE(1236));
    // Another sender may have queued it between the unlocked look and the lock.
    if (!TimerIsQueued(&s.WatchdogStartTimer))
        StartTimerLocked(&s.WatchdogStartTimer, s.uWatchdogStartTimeout, 0);
    SpinLockRelease(&s.TimersLock, TIMERS_LOCK_SITE(1240));
}

u32 WatchdogStartTimerHandler(u64, u64)
{
    SystemTimersState& s = MonState.SystemTimers;
    SpinLockAcquire(&s.TimersLock, TIMERS_LOCK_SITE(1209));
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        SYSTIMERLIST_VCPU& w = s.Vcpu[v];
        // A timer already counting is not restarted, so repeated IPIs cannot push a silent VCPU's
        // deadline back.
        if (AtomicRead32(&w.bWatchdogArmed) && !TimerIsQueued(&w.WatchdogTimer))
            StartTimerLocked(&w.WatchdogTimer, s.uWatchdogTimeout, 0);
    }
    SpinLockRelease(&s.TimersLock, TIMERS_LOCK_SITE(1222));
    return 0;
}

u32 WatchdogTimerHandler(u64, u64 vcpu)
{
    SystemTimersState& s = MonState.SystemTimers;
    u32 v = (u32)vcpu;
    if (!AtomicRead32(&s.Vcpu[v].bWatchdogArmed))
        return 0;
    // One bit per VCPU in a 32-bit word, so v must be below 32.
    AtomicOr32(&s.uWatchdogMask, 1u << v);
    if (LogLevelOn(1))
        OutputToLog(1, "[WatchdogTimerHandler] vcpu=%u timeout=%u", v, s.uWatchdogTimeout);
    return 0;
}

void WatchdogVcpuStop(u32 vcpu)
{
    SystemTimersState& s = MonState.SystemTimers;
    // Disarmed before the mask is cleared: in the other order a handler could still find the flag
    // set and put the bit back.
    AtomicWrite32(&s.Vcpu[vcpu].bWatchdogArmed, 0);
    u32 bit = 1u << vcpu;
    if (AtomicRead32(&s.uWatchdogMask) & bit)
        AtomicAnd32(&s.uWatchdogMask, ~bit);
    StopTimer(&s.Vcpu[vcpu].WatchdogTimer);
}

// A VCPU whose own watchdog fired does not wait: it is the one the others
// wait for.
void WatchdogWaitForStalledVcpus(u32 vcpu)
{
    SystemTimersState& s = MonState.SystemTimers;
    for (;;) {
        u32 fired = AtomicRead32(&s.uWatchdogMask);
        // With fired 0x2 and running 0x3, VCPU 0 waits and VCPU 1 returns; with running 0x1 both
        // return.
        if ((fired & (1u << vcpu)) || !(fired & AtomicRead32(&MonState.SmpData.uRunningMask)))
            return;
        // Deferred work is still served in each round, or it would be held up for as long as the
        // stall lasts.
        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
            DpcProcessBlocking();
        if (AtomicRead32(&VcpuExecFlags[vcpu].uAsyncWork) & VCPU_ASYNC_DPC)
            DpcProcessQueue();
        DelayVcpuExecution(WATCHDOG_WAIT_USEC);
    }
}

void WatchdogTimersStop()
{
    SystemTimersState& s = MonState.SystemTimers;
    if (!s.bWatchdogEnabled)
        return;
    SpinLockAcquire(&s.TimersLock, TIMERS_LOCK_SITE(1254));
    s.bWatchdogEnabled = 0;
    StopTimerLocked(&s.WatchdogStartTimer);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        StopTimerLocked(&s.Vcpu[v].WatchdogTimer);
    SpinLockRelease(&s.TimersLock, TIMERS_LOCK_SITE(1259));
}

void WatchdogEnableFromConfig()
{
    if (MonState.SmpData.uVcpuCount > 1 && SystemFlagGetU32("kernel.watchdog.enable", 1))
        MonState.SystemTimers.bWatchdogEnabled = 1;
}

} // namespace Mon
