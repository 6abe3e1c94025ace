// The timers as older images saved them: one list of entries, each naming
// its timer by a registered callback, and slots of periods, counters and
// periodic flags per timer. After the load they become the timers' own
// period, flags and expiry; a timer that ran is queued again.
#include "Core/Sare/SareObsolete.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/MonitorState.h"
#include "Core/Sare/SareTables.h"
#include "Core/Sare/SareTimer.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Core/Time/Watchdog.h"
#include "Std/Runtime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Emulation/Mainboard/PitState.h"
#include "Emulation/Mainboard/Power/PowerManState.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

SysTimer* CmosTimer(u32 i)
{
    SysTimer* const timers[SARE_OBSOLETE_CMOS_TIMERS] = {&g_CmosState.CmosTimer, &g_CmosState.AlarmTimer,
                                                         &g_CmosState.ClearTimer};
    return timers[i];
}

// The callbacks an entry may name: the per-VCPU handlers and the timers
// that were one of a kind.
const SareItem g_TimerListEntry[] = {
    SARE_START(g_TimerListEntry, nullptr, 0),
    SARE_MEMBER(SareObsoleteTimer, uCounterMax),
    SARE_MEMBER(SareObsoleteTimer, uCounter),
    SARE_MEMBER(SareObsoleteTimer, bActive),
    SARE_MEMBER(SareObsoleteTimer, bContinuous),
    SareFuncPtrs("SareObsoleteTimer::pCallback", offsetof(SareObsoleteTimer, pCallback), 1),
    SARE_MEMBER(SareObsoleteTimer, uIrq),
    SARE_MEMBER(SareObsoleteTimer, uVcpu),
    SARE_REGISTER_FUNC("NULL", nullptr, SARE_FUNC_ID_BASE),
    SARE_REGISTER_FUNC("APICTimerHandler", APICTimerHandler, SARE_FUNC_ID_BASE + 1),
    SARE_REGISTER_FUNC("WatchdogTimerHandler", WatchdogTimerHandler, SARE_FUNC_ID_BASE + 2),
    SARE_REGISTER_FUNC("CmosTimer", &g_CmosState.CmosTimer, SARE_FUNC_ID_BASE + 3),
    SARE_REGISTER_FUNC("AlarmTimer", &g_CmosState.AlarmTimer, SARE_FUNC_ID_BASE + 4),
    SARE_REGISTER_FUNC("ClearTimer", &g_CmosState.ClearTimer, SARE_FUNC_ID_BASE + 5),
    SARE_REGISTER_FUNC("PMTimer", &g_PowerManState.PMTimer, SARE_FUNC_ID_BASE + 6),
    SARE_REGISTER_FUNC("PitTimer0", &g_PitState.aPitChannel[0].PitTimer, SARE_FUNC_ID_BASE + 7),
    SARE_REGISTER_FUNC("PitTimer1", &g_PitState.aPitChannel[1].PitTimer, SARE_FUNC_ID_BASE + 8),
    SARE_REGISTER_FUNC("PitTimer2", &g_PitState.aPitChannel[2].PitTimer, SARE_FUNC_ID_BASE + 9),
    SARE_REGISTER_FUNC("WatchdogStartTimer", &MonState.SystemTimers.WatchdogStartTimer, SARE_FUNC_ID_BASE + 10),
    SARE_END(g_TimerListEntry),
};
SARE_ARRAY_ELEMENT_TABLE(g_TimerListEntry);

// Entries are saved only when set (this monitor sets none), and all are
// offered to a resume's load.
bool g_TimerListLoading;

u32 TimerListBeforeResume()
{
    g_TimerListLoading = true;
    return 0;
}

// A resume that failed leaves the flag set; a save starts without it.
u32 TimerListBeforeSuspend()
{
    g_TimerListLoading = false;
    return 0;
}

void* TimerListEntry(u32 index)
{
    if (index >= SARE_OBSOLETE_TIMERS)
        return nullptr;
    SareObsoleteTimer& e = SaReObsoleteStuff.TimerList[index];
    const SareObsoleteTimer none = {};
    return g_TimerListLoading || memcmp(&e, &none, sizeof e) ? &e : nullptr;
}

// The timer an entry drove; false for a VCPU this machine lacks.
bool ListedTimer(const SareObsoleteTimer& e, SysTimer** timer)
{
    *timer = nullptr;
    const bool apic = e.pCallback == (u64)(uptr)APICTimerHandler;
    if (apic || e.pCallback == (u64)(uptr)WatchdogTimerHandler) {
        if (e.uVcpu >= MonState.SmpData.uVcpuCount || e.uVcpu >= MAX_VCPUS)
            return false;
        *timer = apic ? &g_Lapic[e.uVcpu].Timer : &MonState.SystemTimers.Vcpu[e.uVcpu].WatchdogTimer;
        return true;
    }
    *timer = (SysTimer*)(uptr)e.pCallback;
    return true;
}

// A timer's slots: a period makes it periodic, as does a continuous flag;
// a counter is its time left. A timer without any keeps its loaded state.
bool ConvertSlots(SysTimer* t, u64 period, bool continuous, u64 counter, u64 now)
{
    if (!period && !continuous && !counter)
        return true;
    const bool active = TimerIsQueued(t);
    const u64 expiry = t->ExpirationTime;
    const u64 left = !active ? expiry : expiry > now ? expiry - now : 0;
    const bool periodic = continuous || period || (t->Flags & SYSTIMER_PERIODIC);
    return SareObsoleteTimerRestart(t, period ? period : t->InitCounter, active, periodic, counter ? counter : left,
                                    now);
}

u32 SareTimersAfterResume()
{
    g_TimerListLoading = false;
    const u32 version = g_Snapshot.m_iSavFileVersionSoft;
    const SareObsoleteStuff& o = SaReObsoleteStuff;
    const u64 now = GetVirtTime();
    if (version < SARE_SOFT_TIMER_LIST) {
        if (o.uLenTimerList > SARE_OBSOLETE_TIMERS) {
            OutputToLog(0, "The state image's timer list holds %u entries, at most %u are kept", o.uLenTimerList,
                        SARE_OBSOLETE_TIMERS);
            return 1;
        }
        for (u32 i = 0; i < o.uLenTimerList; i++) {
            const SareObsoleteTimer& e = o.TimerList[i];
            SysTimer* t;
            if (!ListedTimer(e, &t)) {
                OutputToLog(0, "Timer list entry %u: VCPU %u of %u", i, e.uVcpu, MonState.SmpData.uVcpuCount);
                return 1;
            }
            if (t && !SareObsoleteTimerRestart(t, e.uCounterMax, e.bActive, e.bContinuous, e.uCounter, now))
                return 1;
        }
    }
    bool ok = true;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++) {
        const SareObsoleteVcpuTimers& s = o.Vcpu[v];
        ok = ok && ConvertSlots(&g_Lapic[v].Timer, s.uApicTimerPeriod, false, s.uApicTimerCounter, now);
        ok = ok && ConvertSlots(&MonState.SystemTimers.Vcpu[v].WatchdogTimer, s.uWatchdogPeriod, false,
                                s.uWatchdogCounter, now);
    }
    ok = ok && ConvertSlots(&g_PowerManState.PMTimer, 0, o.PMTimer_bContinues, o.PMTimer_uCounter, now);
    for (u32 i = 0; i < SARE_OBSOLETE_CMOS_TIMERS; i++)
        ok = ok && ConvertSlots(CmosTimer(i), 0, o.CmosTimer_bContinues[i], o.CmosTimer_uCounter[i], now);
    if (!ok)
        return 1;
    if (version < SARE_SOFT_NEED_SERVICE)
        AtomicOr32(&MonState.SystemTimers.uWatchdogMask,
                   o.uNeedToServiceMask & VcpuCountMask(MonState.SmpData.uVcpuCount));
    if (version < SARE_SOFT_MIN_TIMER_DELAY && o.uMinTimerIntDelayTicks)
        MonState.SystemTimers.MinTimerIntDelayUsec = (u32)TscToUsec(o.uMinTimerIntDelayTicks) + 1;
    return 0;
}

} // namespace

const SareItem g_TimerListSys[] = {
    SARE_START(g_TimerListSys, &SaReObsoleteStuff, fSubSysBase),
    SareCallbackItem("TimerListBeforeResume", TimerListBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareArray("g_TimerListSys.Entry", g_TimerListEntry_array_element, SARE_OBSOLETE_TIMERS, sizeof(SareObsoleteTimer),
              fArrSysPtrOpt, 0, TimerListEntry),
    SareClassField("SaReObsoleteStuff.uLenTimerList", offsetof(SareObsoleteStuff, uLenTimerList), 4),
    SareCallbackItem("SareTimersAfterResume", SareTimersAfterResume, SARE_PHASE_AFTER_RESUME),
    SareCallbackItem("TimerListBeforeSuspend", TimerListBeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SARE_END(g_TimerListSys),
};
static_assert(SareRecordCount(g_TimerListSys) == SARE_TIMER_LIST_RECORDS);

} // namespace Mon
