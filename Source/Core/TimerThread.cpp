/*
 * Fits the period of the host's timer thread to the shortest queued timer. TimerThreadInit has to
 * run first, as it loads the threshold, the hold and the low-resolution period that
 * UpdateTimerResolution compares against. A short timer switches to the short period at once and
 * leaves a wake flag for the current VCPU, which TimerThreadSendPendingWake turns into a request;
 * the way back waits out the hold.
 */
#include "Core/TimerThread.h"
#include "Core/Abort.h"
#include "Core/AppCall.h"
#include "Core/Hvt.h"
#include "Core/MonitorState.h"
#include "Core/SystemFlags.h"
#include "AtomicOps.h"

namespace Mon {

namespace {

// The need for high resolution must have been absent this long, in system
// time, before the thread slows down.
constexpr u64 TIMER_THREAD_LOW_RES_HOLD = 60000;

void TimerThreadSetPeriod(u32 period)
{
    MonState.TimerThread.uPeriod = period;
    AtomicWrite32(&MonState.pHypmonData->uTimerPeriod, period);
}

void TimersLockCheck(const char* id)
{
    if (SpinLocksActive() && SpinLockValue(&MonState.SystemTimers.TimersLock) > 0)
        AbortRaw("Core\\VirtTime", __LINE__, "%s", id);
}

} // namespace

void TimerThreadInit()
{
    TimerThreadState& tt = MonState.TimerThread;
    tt.uPeriod = TIMER_THREAD_HIGH_RES_PERIOD;
    tt.LowResSince = 0;
    tt.uThreshold = SystemFlagGetU32("kernel.timer_thread.threshold", 8000);
    tt.LowResHold = TIMER_THREAD_LOW_RES_HOLD;
    tt.uLowResPeriod = SystemFlagGetU32("kernel.timer_thread.low_res_period", 30000);
}

void UpdateTimerResolution(u32 recompute)
{
    TimerThreadState& tt = MonState.TimerThread;
    SystemTimersState& timers = MonState.SystemTimers;
    TimersLockCheck("PANIC@52.46");
    if (recompute) {
        TimersLockCheck("PANIC@52.56");
        UpdateMinTimer();
    }
    if (VtxPreemptionTimerActive())
        return;

    // With the default threshold of 8000, a MinTimer of 5000 needs high resolution and one of
    // exactly 8000 does not.
    if (tt.uThreshold > timers.MinTimer) {
        tt.LowResSince = 0;
        if (tt.uPeriod == tt.uLowResPeriod) {
            TimerThreadSetPeriod(TIMER_THREAD_HIGH_RES_PERIOD);
            tt.bWakePending[GetCurrentVcpuNumber()] = 1;
        }
        return;
    }
    if (tt.uPeriod == tt.uLowResPeriod)
        return;
    // A failed read is no time: it must neither start nor end the hold.
    u64 now;
    if (!GetSystemTimeChecked(&now, nullptr))
        return;
    if (tt.LowResSince == 0) {
        tt.LowResSince = now;
        return;
    }
    // If LowResSince is 1000000, a call at 1059999 changes nothing and one at 1060000 slows the
    // thread.
    if (now - tt.LowResSince < tt.LowResHold)
        return;
    TimerThreadSetPeriod(tt.uLowResPeriod);
}

void TimerThreadSendPendingWake(u32 vcpu)
{
    TimerThreadState& tt = MonState.TimerThread;
    if (!tt.bWakePending[vcpu])
        return;
    // Cleared before the request goes out, so that a flag set meanwhile is kept for the next call.
    tt.bWakePending[vcpu] = 0;
    SendWakeupTimerThreadRequest(vcpu);
}

} // namespace Mon
