// Timers of the state image: the list links are this process's, so a
// loaded timer is unlinked first and linked again by its loaded expiry.
// Virtual time and the watchdog's timers are kept here; the devices keep
// theirs in their own tables.
#include "Core/Sare/SareTimer.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareObsolete.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonSmp.h"
#include "Core/Time/VirtTime.h"
#include "Core/Time/RealTime.h"
#include "AtomicOps.h"
#include "SpinLock.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

SysTimer* TimerOf(void* field, u32 offset) { return (SysTimer*)((u8*)field - offset); }

} // namespace

u32 SareTimerFlagsLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    if (hdr->uLength != 4) {
        OutputToLog(0, "Item %s: 0x%x bytes of a timer's flags", item->name, hdr->uLength);
        return 0;
    }
    SysTimer* t = TimerOf(dest, offsetof(SysTimer, Flags));
    StopTimer(t);
    u32 flags;
    memcpy(&flags, saved, 4);
    // Queued again once its expiry is in; until then its link leads to
    // itself, so that a load that fails in between leaves a timer that
    // stops cleanly.
    ListInit(&t->QueueLink);
    AtomicWrite32(&t->Flags, flags);
    return 1;
}

u32 SareTimerExpiryLoaded(u32, void* dest, u32)
{
    SysTimer* t = TimerOf(dest, offsetof(SysTimer, ExpirationTime));
    if (!(t->Flags & SYSTIMER_QUEUED))
        return 1;
    // A timer this machine never set up (its feature is off here) stays
    // stopped.
    if (!t->TimerFunc) {
        OutputToLog(0, "Timer %s: not set up here, left stopped", t->name[0] ? t->name : "(unnamed)");
        AtomicAnd32(&t->Flags, ~SYSTIMER_QUEUED);
        return 1;
    }
    // A periodic timer of period 0 would fire at one time for ever.
    if ((t->Flags & SYSTIMER_PERIODIC) && t->InitCounter == 0) {
        OutputToLog(0, "Timer %s: periodic with period 0", t->name);
        AtomicAnd32(&t->Flags, ~SYSTIMER_QUEUED);
        return 0;
    }
    SpinLockAcquire(&MonState.SystemTimers.TimersLock, TIMERS_LOCK_SITE(__LINE__));
    TimerInsertSortedLocked(t);
    if (t->InitCounter < MonState.SystemTimers.MinTimer)
        UpdateMinTimer();
    SpinLockRelease(&MonState.SystemTimers.TimersLock, TIMERS_LOCK_SITE(__LINE__));
    return 1;
}

u32 SareRTimerLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    struct Words {
        u32 uPeriod;
        u32 Flags;
    } w;
    if (hdr->uLength != sizeof w) {
        OutputToLog(0, "Item %s: 0x%x bytes of a host-time timer", item->name, hdr->uLength);
        return 0;
    }
    memcpy(&w, saved, sizeof w);
    RTimer* t = (RTimer*)((u8*)dest - offsetof(RTimer, uPeriod));
    if ((w.Flags & RTIMER_STARTED) && w.uPeriod)
        RTimerStart(t, w.uPeriod);
    else
        RTimerStop(t);
    return 1;
}

// MonState.pHypmonData is the buffer's address, taken when the buffers
// were declared.
void* GetGuestTimePtr(u32) { return &MonState.pHypmonData->uVirtTime; }

namespace {

// Virtual time goes on from the image's: the loaded timers' expiries are
// points on it. The system time it follows is this process's.
const SareItem g_SystemTimersVirtTime[] = {
    SARE_START(g_SystemTimersVirtTime, nullptr, 0),
    SareDynField("HYPMON_DATA::uVirtTime", GetGuestTimePtr, 8, DynStructFieldOff, 0),
    SARE_END(g_SystemTimersVirtTime),
};

// The watchdog: the timer that arms the VCPUs' watchdogs, the VCPUs whose
// watchdog fired, and each VCPU's armed flag and timer.
const SareItem g_SystemTimersWatchdog[] = {
    SARE_START(g_SystemTimersWatchdog, &MonState.SystemTimers, fSubSysBase),
    SARE_MEMBER(SystemTimersState, uWatchdogMask),
    SARE_TIMER(SystemTimersState, WatchdogStartTimer),
    SARE_END(g_SystemTimersWatchdog),
};

const SareItem g_SystemTimersVcpu[] = {
    SARE_START(g_SystemTimersVcpu, nullptr, 0),
    SARE_MEMBER(SYSTIMERLIST_VCPU, bWatchdogArmed),
    SARE_TIMER(SYSTIMERLIST_VCPU, WatchdogTimer),
    // The VCPU's timers as older images saved them.
    SareDynField("SYSTIMERLIST_VCPU::ObsoleteApicTimerPeriod", GetObsoleteApicTimerPeriodPtr, 4),
    SareDynField("SYSTIMERLIST_VCPU::ObsoleteApicTimerCounter", GetObsoleteApicTimerCounterPtr, 4),
    SareDynField("SYSTIMERLIST_VCPU::ObsoleteWatchdogPeriod", GetObsoleteWatchdogTimerPeriodPtr, 4),
    SareDynField("SYSTIMERLIST_VCPU::ObsoleteWatchdogCounter", GetObsoleteWatchdogTimerCounterPtr, 4),
    SARE_END(g_SystemTimersVcpu),
};
SARE_ARRAY_ELEMENT_TABLE(g_SystemTimersVcpu);

void* GetTimersVcpu(u32 index)
{
    return index < MonState.SmpData.uVcpuCount && index < MAX_VCPUS ? &MonState.SystemTimers.Vcpu[index] : nullptr;
}

} // namespace

const SareItem g_SystemTimersSys[] = {
    SARE_START(g_SystemTimersSys, nullptr, 0),
    SareSubSystem("g_SystemTimersVirtTime", g_SystemTimersVirtTime),
    SareSubSystem("g_SystemTimersWatchdog", g_SystemTimersWatchdog),
    SareArray("g_SystemTimersVcpu", g_SystemTimersVcpu_array_element, MAX_VCPUS, sizeof(SYSTIMERLIST_VCPU),
              fArrSysPtrOpt, 0, GetTimersVcpu),
    SARE_END(g_SystemTimersSys),
};
static_assert(SareRecordCount(g_SystemTimersSys) == SARE_SYSTEM_TIMERS_RECORDS);

} // namespace Mon
