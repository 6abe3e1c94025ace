// Time start-up: every piece of time state and every time setting, once at
// monitor initialisation, before any VCPU runs.
#include "Diag.h"
#include "Core/Time/VirtTime.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/MonSmp.h"
#include "Core/HostCpuState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Watchdog.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Time/Tsc.h"

#define MON_SOURCE_FILE "Core\\VirtTime"

namespace Mon {

namespace {

constexpr u32 HIGH_RES_PERIOD_USEC = 976;
constexpr u64 LOW_RES_HOLD_USEC = 60000;
constexpr u32 INVARIANT_TSC_BIT = 0x100;   // CPUID 0x80000007 EDX
constexpr u32 BACKLOG_LIMIT_UNIT_USEC = 100000;   // per unit of "kernel.time.backlog_rate_limit"

// Clears the whole structure before filling it, so a field not named here starts at zero.
void InitTimerThreadState()
{
    TimerThreadState& tt = g_TimerThread;
    tt = {};
    tt.uPeriod = HIGH_RES_PERIOD_USEC;
    tt.LowResSince = 0;
    tt.uThreshold = SystemFlagGetU32("kernel.timer_thread.threshold", 8000);
    tt.LowResHold = LOW_RES_HOLD_USEC;
    tt.uLowResPeriod = SystemFlagGetU32("kernel.timer_thread.low_res_period", 30000);
}

// Reads both timeouts from the state, so they must be loaded before the call. One start timer
// serves all VCPUs, while each VCPU also gets a timer of its own that carries its index.
void InitWatchdogTimers(u32 vcpuCount)
{
    SystemTimersState& s = MonState.SystemTimers;
    InitTimer(&s.WatchdogStartTimer, WatchdogStartTimerHandler, 0, s.uWatchdogStartTimeout, "WatchdogStartTimer");
    for (u32 v = 0; v < vcpuCount; v++) {
        char name[SYSTIMER_NAME_MAX];
        snprintf(name, sizeof name, "WatchdogTimer%u", v);
        InitTimer(&s.Vcpu[v].WatchdogTimer, WatchdogTimerHandler, v, s.uWatchdogTimeout, name);
    }
}

} // namespace

void VirtTimeInit()
{
    SystemTimersState& s = MonState.SystemTimers;
    TscState& ts = MonState.Tsc;
    MonParamData& p = MonState.Param;
    u32 vcpuCount = MonState.SmpData.uVcpuCount;
    // Has to precede every other write to this state, since it would wipe the lock and the list.
    // It also supplies the defaults for what is set conditionally: with one VCPU the watchdog flag
    // simply stays zero.
    memset(&s, 0, sizeof s);
    InitTimerThreadState();

    SpinLockInit(&s.TimersLock, TIMERS_LOCK_SITE(1745));
    // All ones stands for no period yet: the deadline code takes a minimum with it, which then
    // leaves the other value unchanged.
    s.MinTimer = ~0ull;
    s.uMinTimerDelta = 0xFFFFFFFF;
    // An even value means no update is in progress; the deadline code discards a snapshot that
    // began at an odd one.
    s.uUpdateSeq = 0;
    s.uMinTimerCoefficient = 8;
    s.uTimerSeq = 0;
    ListInit(&s.TimerList);

    ts.uRdtscMode = SystemFlagGetU32("kernel.rdtsc_mode", 1);
    // The setting is in TSC ticks, the result in microseconds. Adding one keeps it above zero
    // after rounding down: at 2000 ticks per microsecond the default gives 50 + 1 = 51.
    s.MinTimerIntDelayUsec = (u32)TscToUsec(SystemFlagGetU32("kernel.timer.int_delay", 100000)) + 1;
    // Falls back to the delay computed just above, so the two lines must keep this order.
    s.uHaltMicrosecIgnore = SystemFlagGetU32("kernel.hlt_spin_limit", s.MinTimerIntDelayUsec);
    s.bLimitTimePeriod = GuestOsNeedsSmallTimeSteps() ? 1 : 0;

    if (vcpuCount > 1)
        s.bWatchdogEnabled = SystemFlagGetU32("kernel.watchdog.enable", 1) ? 1 : 0;
    s.uWatchdogTimeout = SystemFlagGetU32("kernel.watchdog.timeout", 50000);
    s.uWatchdogStartTimeout = SystemFlagGetU32("kernel.watchdogstart.timeout", 15000);

    p.bEnableAsyncPMTimer = SystemFlagGetU32("kernel.async_pmtimer", 1);
    if (ts.uRdtscMode == 0) {
        OutputToLog(0, "Switch off asynchronous PM-timer because native RDTSC is disabled.");
        p.bEnableAsyncPMTimer = 0;
    }
    p.bSyncTsc = SystemFlagGetU32("kernel.sync_tsc", 1) && vcpuCount > 1 ? 1 : 0;

    const CPU_FEATURES_INFO& cpu = MonState.CpuFeatures;
    ts.bInvariantTsc = (cpu.uPowerEdx & cpu.Masks.uPowerEdxMask & INVARIANT_TSC_BIT) ? 1 : 0;
    // Widened before multiplying, because 1000000 at 5000 ticks per microsecond is already beyond
    // 32 bits. A product of zero becomes all ones below, which lifts the limit.
    u64 maxDiff = (u64)SystemFlagGetU32("kernel.inv_tsc.max_diff", 1000000) * MonState.TscRate.uTicksPerUsec;
    ts.InvTscMaxDiffTicks = maxDiff ? maxDiff : ~0ull;
    // The default depends on the invariant TSC flag, which must therefore be settled first.
    s.uUpdatePeriod = SystemFlagGetU32("kernel.time.update_period", ts.bInvariantTsc ? 0xFFFFFFFF : 1000);

    if (s.bWatchdogEnabled)
        InitWatchdogTimers(vcpuCount);
    for (u32 v = 0; v < vcpuCount; v++) {
        DpcInit(&ts.VcpuRdtscOffDpc[v], VcpuRdtscExitingOff, v);
        DpcInit(&ts.VcpuRdtscOnDpc[v], VcpuRdtscExitingOn, v);
        DpcInit(&ts.VcpuTscOffsetDpc[v], VcpuApplyTscOffset, v);
        AtomicWrite32(&MonState.pHypmonData->Vcpu[v].uSequence, 0);
    }
    DpcInit(&ts.NativeRdtscOnDpc, NativeRdtscOn, 0);
    DpcInit(&ts.NativeRdtscOffDpc, NativeRdtscOff, 0);
    DpcInit(&ts.TscWriteDpc, ApplyGuestTscWrite, 0);
    DpcInit(&ts.TscRebaseDpc, RebaseTscOffsets, 0);

    s.uRateMode = SystemFlagGetU32("kernel.time.rate_mode", 1);
    s.uRate = SystemFlagGetU32("kernel.time.rate", 2);
    // The default of 3 gives 300000 microseconds of catch-up per budget window.
    s.uBacklogLimit = SystemFlagGetU32("kernel.time.backlog_rate_limit", 3) * BACKLOG_LIMIT_UNIT_USEC;
    s.bCoalescing = SystemFlagGetU32("kernel.time.coalescing.enabled", 1);

    AtomicWrite64(&MonState.pHypmonData->uTimeLimit, 0x7FFFFFFFFFFFFFFFull);
}

} // namespace Mon
