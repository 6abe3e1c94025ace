// The return to the host: the one way a VCPU leaves the monitor outside a
// host call.
#include "Core/HostLink/HostRet.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/HostLink/HostCall.h"
#include "Core/HostMsr.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonSmp.h"
#include "Core/Time/TscState.h"
#include "Core/MonitorStructures.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Diag/TestStat.h"
#include "Dbg/Debugger.h"
#include "Core/Vcpu/FpuState.h"
#include "Profiling/Profiler.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/Time/Tsc.h"

#define MON_SOURCE_FILE "Core\\ExecutionEngine"

namespace Mon {

namespace {

// A stay that goes back in time counts as this long.
constexpr u64 HOST_RET_MIN_STAY_USEC = 10;
// A halt is logged only when it overstays its time-out by this much.
constexpr u64 HOST_RET_HALT_SLACK_USEC = 15000;

u32 AppMessageU32(const AppMessage* m, u32 dataOffset)
{
    u32 v;
    memcpy(&v, m->Data + dataOffset, 4);
    return v;
}

// The host asked for the monitor debugger, or an event it breaks on is
// pending: break into it once, with the exchange area kept aside.
void HostRetBreakToDebugger(u32 n)
{
    if (MonState.Param.bSvmUsed)
        return;
    volatile u64* events = AsyncEventWord();
    const bool wanted = DebuggerWantsBreak(MonitorDebugger, events ? AtomicRead64(events) : 0);
    if (!wanted || AtomicCmpXchg32(&MonState.HostSwitch.Vcpu[n].uBreakFlag, 0, 1) != 0)
        return;
    DbgAppMessageSave(n);
    HwBreakpoint();
    DbgAppMessageRestore(n);
}

void HostRetLogSlowStay(u32 n, u32 command, u64 stay, u64 guestTime)
{
    const AppMessage* m = MonState.AppCall.pMessage[n];
    if (command == APP_CMD_API_REQUEST) {
        OutputToLog(0, "[%u] HostRet: t=%I64u %s (gt=%I64u)", n, stay,
                    ApiCodeName(AppMessageU32(m, APP_DATA_API_CODE)), guestTime);
    } else if (command == APP_CMD_HALT) {
        u32 timeout = AppMessageU32(m, APP_DATA_HALT_TIMEOUT);
        if (stay > timeout + HOST_RET_HALT_SLACK_USEC)
            OutputToLog(0, "[%u] HostRet: t=%I64u hlt=%u (gt=%I64u)", n, stay, timeout, guestTime);
    } else {
        OutputToLog(0, "[%u] HostRet: t=%I64u req=%u (gt=%I64u)", n, stay, command, guestTime);
    }
}

} // namespace

void HostRetInit()
{
    MonState.HostSwitch.uHostTimeoutUsec = SystemFlagGetU32("kernel.host_timeout", 100000);
}

void HostRet(u32 reason)
{
    if (HwIrqEnabled())
        MON_ABORT("PANIC@26.9");
    u32 n = GetCurrentVcpuNumber();
    HostSwitchVcpu& sw = MonState.HostSwitch.Vcpu[n];
    HypmonData* hyp = MonState.pHypmonData;
    MON_STATE_SHARE& share = MonStateShare[n];

    PerfVcpuCounters& perf = PerfVcpu(n);
    TestStatHostTransition();
    PerfCountInc(perf.pMonRetToHost);
    u64 cr2 = HwReadCr(2);
    u64 reasonWord = reason;
    memcpy(g_apSpaceSwitcher[n] + HYPERSWITCH_REASON_OFFSET, &reasonWord, sizeof reasonWord);

    // The host gets its own processor state: FPU, breakpoints, MSRs, and
    // hardware virtualisation off.
    u32 guestFpuLoaded = FpuSaveGuestState();
    HostRetSaveDebugRegs();
    RestoreHostMsrs(n);
    bool hvtActive = (VcpuExecFlags[n].uFlags & VCPU_EXEC_HW_ASSIST) != 0;
    if (hvtActive)
        g_HvtOps->Deactivate();
    TestStatTimersPause();

    u32 command = MonState.AppCall.pMessage[n]->uCommand;
    u64 guestTimeStart = AtomicRead64(&hyp->uVirtTime);
    // A failed time read must not pass for time 0: the stay then counts as
    // the minimum and the accounting runs on the raw TSC.
    u64 t0 = 0, tsc0 = HwReadTsc();
    bool t0Valid = GetSystemTime(&t0, &tsc0);
    if (t0Valid)
        sw.uLastLeftTime = t0;

    // Monitor time since the last accounting point; 32 bits wrap alike.
    u32 monitorTicks = (u32)tsc0 - share.TscLastStamp;
    share.TscLastStamp = (u32)tsc0;
    if (MonState.Emulate.Cpu[n].uDebugFlags & (DEBUG_FLAGS_HALT | DEBUG_FLAGS_HALT_ONE_PASS)) {
        AtomicAdd64(&share.TscMonitorHlt, monitorTicks);
        PerfCountAdd(perf.pTscMonHlt, monitorTicks);
    } else {
        AtomicAdd64(&share.TscMonitor, monitorTicks);
        PerfCountAdd(perf.pTscMon, monitorTicks);
    }
    PrflTimeAccount(tsc0);

    AtomicWrite32(&hyp->Vcpu[n].uRunState, VCPU_RUN_AT_HOST);
    WorldSwitchSaveContext(&share.DbgCtx);
    CallHostWithContext(g_auSwitcherEntry[n], (u64)(uptr)g_apSpaceSwitcher[n]);
    AtomicWrite32(&hyp->Vcpu[n].uRunState, VCPU_RUN_IN_MONITOR);
    AtomicOr32(&MonState.SmpData.uRunningMask, 1u << n);

    u64 t1 = 0, tsc1 = HwReadTsc();
    bool t1Valid = GetSystemTime(&t1, &tsc1);
    u64 stay = t0Valid && t1Valid && t1 > t0 ? t1 - t0 : HOST_RET_MIN_STAY_USEC;
    TestStatTimersResume();
    PrflTimeStart(tsc1);
    share.TscLastStamp = (u32)tsc1;
    u64 hostTicks = UsecToTsc(stay);
    if (reason == HOST_RET_HALT) {
        AtomicAdd64(&share.TscHostHlt, hostTicks);
        PerfCountAdd(perf.pTscHostHlt, hostTicks);
    } else {
        AtomicAdd64(&share.TscHost, hostTicks);
        PerfCountAdd(perf.pTscHost, hostTicks);
    }

    if (hvtActive)
        g_HvtOps->Activate();
    HostRetRestoreDebugRegs();
    SaveHostMsrs(n);
    if (guestFpuLoaded)
        FpuLoadGuestState();
    HwWriteCr(2, cr2);

    if (MonState.Tsc.bInvariantTsc)
        CheckHostTscJump(tsc1, tsc0);
    if (AtomicRead32(&hyp->Vcpu[n].uPendingIpiKinds))
        ProcessMonIPIOnSwitch(0);
    HostRetBreakToDebugger(n);

    if (stay >= MonState.HostSwitch.uHostTimeoutUsec)
        HostRetLogSlowStay(n, command, stay, AtomicRead64(&hyp->uVirtTime) - guestTimeStart);
}

} // namespace Mon
