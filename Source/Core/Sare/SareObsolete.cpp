// The record of obsolete items. A table of this monitor writes it as it
// stands (zero), so a conversion finds nothing to do in its own images.
#include "Core/Sare/SareObsolete.h"
#include "Diag.h"
#include "Core/Sare/SareTimer.h"
#include "Core/Time/VirtTime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

SareObsoleteStuff SaReObsoleteStuff;

namespace {

u32 ObsoleteBeforeResume()
{
    SaReObsoleteStuff = {};
    return 0;
}

SareObsoleteVcpuTimers& VcpuSlot(u32 vcpu, const char* panic)
{
    if (vcpu >= MAX_VCPUS)
        MON_ABORT("%s", panic);
    return SaReObsoleteStuff.Vcpu[vcpu];
}

SareObsoletePit& PitSlot(u32 channel)
{
    if (channel >= SARE_OBSOLETE_PIT_CHANNELS)
        MON_ABORT("PANIC@47.6pit_timer");
    return SaReObsoleteStuff.Pit[channel];
}

} // namespace

void* GetObsoleteApicTimerPeriodPtr(u32 v) { return &VcpuSlot(v, "PANIC@47.6apic_timer").uApicTimerPeriod; }
void* GetObsoleteApicTimerCounterPtr(u32 v) { return &VcpuSlot(v, "PANIC@47.6apic_timer").uApicTimerCounter; }
void* GetObsoleteWatchdogTimerPeriodPtr(u32 v) { return &VcpuSlot(v, "PANIC@47.6watchdog_timer").uWatchdogPeriod; }
void* GetObsoleteWatchdogTimerCounterPtr(u32 v) { return &VcpuSlot(v, "PANIC@47.6watchdog_timer").uWatchdogCounter; }
void* GetObsoletePitTimerPeriodPtr(u32 c) { return &PitSlot(c).uPeriod; }
void* GetObsoletePitTimerCounterPtr(u32 c) { return &PitSlot(c).uCounter; }
void* GetObsoletePitTimerInWaitPtr(u32 c) { return &PitSlot(c).uInWait; }
void* GetObsoletePitTimerOutWaitPtr(u32 c) { return &PitSlot(c).uOutWait; }
void* GetObsoletePitTimerChLatchedPtr(u32 c) { return &PitSlot(c).uChLatched; }
void* GetObsoletePitTimerStLatchedPtr(u32 c) { return &PitSlot(c).uStLatched; }
void* GetObsoletePitTimerModeBdcPtr(u32 c) { return &PitSlot(c).uModeBcd; }
void* GetObsoletePitTimerGatePtr(u32 c) { return &PitSlot(c).uGate; }
void* GetObsoletePitTimerOutPtr(u32 c) { return &PitSlot(c).uOut; }
void* GetObsoletePitTimerActiveTimerPtr(u32 c) { return &PitSlot(c).uActiveTimer; }
void* GetObsoletePitTimerCntZeroedPtr(u32 c) { return &PitSlot(c).uCntZeroed; }

bool SareObsoleteTimerRestart(SysTimer* t, u64 period, bool active, bool periodic, u64 left, u64 now)
{
    StopTimer(t);
    t->InitCounter = period;
    t->Flags = (active ? SYSTIMER_QUEUED : 0) | (periodic ? SYSTIMER_PERIODIC : 0);
    if (!active) {
        t->ExpirationTime = left;
        return true;
    }
    t->ExpirationTime = now + (left ? left : period);
    return SareTimerExpiryLoaded(0, (void*)&t->ExpirationTime, sizeof t->ExpirationTime) != 0;
}

#define OBSOLETE(name, member) SareField(name, &SaReObsoleteStuff.member, sizeof SaReObsoleteStuff.member)

const SareItem g_SaReObsoleteStuff[] = {
    SARE_START(g_SaReObsoleteStuff, nullptr, 0),
    SareCallbackItem("SaReObsoleteStuffBeforeResume", ObsoleteBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareField("SaReObsoleteStuff.Pit", SaReObsoleteStuff.Pit, sizeof SaReObsoleteStuff.Pit),
    SareField("SaReObsoleteStuff.Hpet.Conf", &SaReObsoleteStuff.uHpetConf, 8),
    SareField("SaReObsoleteStuff.Hpet.IntSts", &SaReObsoleteStuff.uHpetIntSts, 8),
    SareField("SaReObsoleteStuff.Hpet.Counter", &SaReObsoleteStuff.uHpetCounter, 8),
    SareField("SaReObsoleteStuff.Hpet.Timers", SaReObsoleteStuff.HpetTimers, sizeof SaReObsoleteStuff.HpetTimers),
    SareField("SaReObsoleteStuff.Hpet.Periodic", SaReObsoleteStuff.uHpetPeriodic,
              sizeof SaReObsoleteStuff.uHpetPeriodic),
    OBSOLETE("SaReObsoleteStuff.PMTimer_bContinues", PMTimer_bContinues),
    OBSOLETE("SaReObsoleteStuff.PMTimer_uCounter", PMTimer_uCounter),
    OBSOLETE("SaReObsoleteStuff.CmosTimer_bContinues", CmosTimer_bContinues),
    OBSOLETE("SaReObsoleteStuff.CmosTimer_uCounter", CmosTimer_uCounter),
    OBSOLETE("SaReObsoleteStuff.Vcpu", Vcpu),
    SareField("SaReObsoleteStuff.Hpet.WaitTimer", &SaReObsoleteStuff.uHpetWaitTimer, 8),
    SareField("SaReObsoleteStuff.Hpet.WaitPeriod", &SaReObsoleteStuff.uHpetWaitPeriod, 8),
    SareField("SaReObsoleteStuff.Hpet.LastTime", &SaReObsoleteStuff.uHpetLastTime, 8),
    OBSOLETE("SaReObsoleteStuff.uNeedToServiceMask", uNeedToServiceMask),
    OBSOLETE("SaReObsoleteStuff.uTimePeriod", uTimePeriod),
    OBSOLETE("SaReObsoleteStuff.uMinTimerIntDelayTicks", uMinTimerIntDelayTicks),
    SareSubSystemOf("g_TimerListSys", g_TimerListSys, SARE_TIMER_LIST_RECORDS),
    SARE_END(g_SaReObsoleteStuff),
};
static_assert(SareRecordCount(g_SaReObsoleteStuff) == SARE_OBSOLETE_RECORDS);

#undef OBSOLETE

} // namespace Mon
