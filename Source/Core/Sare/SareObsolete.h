// Values of items that older monitors saved and this one no longer keeps:
// they land in one record, cleared before each load, and the devices'
// after-resume steps convert them for images of those versions.
#pragma once

#include "MonTypes.h"
#include "Core/Sare/SareItem.h"
#include "Core/MonStateShare.h"
#include "Core/Time/VirtTimeState.h"

namespace Mon {

// The soft versions below which an image holds the older forms.
constexpr u32 SARE_SOFT_PIT_INPUT_COUNT = 0x3003d;   // a stopped channel's count only in its timer
constexpr u32 SARE_SOFT_PIT_STATE_WORD = 0x3003e;    // the channel's state as nine words
constexpr u32 SARE_SOFT_HPET = 0x3005d;              // the HPET of the obsolete block
constexpr u32 SARE_SOFT_TIMER_LIST = 0x30018;        // the timers as one list of entries
constexpr u32 SARE_SOFT_NEED_SERVICE = 0x30034;      // the watchdogs owed a service as a mask
constexpr u32 SARE_SOFT_MIN_TIMER_DELAY = 0x30053;   // the timer-interrupt delay in TSC ticks
// Images of exactly this version carry the 64-bit patch window's deadline
// unset; it resumes at this many ticks.
constexpr u32 SARE_SOFT_WIN64_DEADLINE = 0x30017;
constexpr u32 SARE_WIN64_RESUMED_DEADLINE = 500;

// A PIT channel of an older image, in the order it saved them.
struct SareObsoletePit {
    u32 uPeriod;
    u32 uCounter;
    u32 uInWait;
    u32 uOutWait;
    u32 uChLatched;
    u32 uStLatched;
    u32 uModeBcd;
    u32 uGate;
    u32 uOut;
    u32 uActiveTimer;
    u32 uCntZeroed;
};
constexpr u32 SARE_OBSOLETE_PIT_CHANNELS = 3;
constexpr u32 SARE_OBSOLETE_HPET_TIMERS = 8;

struct SareObsoleteHpetTimer {
    u64 uConf;
    u64 uComparator;
};

// An entry of the older timer list: the timer it drove is named by its
// callback (a registered pointer: a handler per VCPU, or a timer record).
struct SareObsoleteTimer {
    u32 uCounterMax;                 // the period
    u32 uCounter;                    // time left
    u32 bActive;
    u32 bContinuous;
    u64 pCallback;
    u32 uIrq;
    u32 uVcpu;
};
static_assert(sizeof(SareObsoleteTimer) == 32);
constexpr u32 SARE_OBSOLETE_TIMERS = 80;

// A VCPU's local-APIC timer and watchdog as older images kept them.
struct SareObsoleteVcpuTimers {
    u32 uApicTimerPeriod;
    u32 uWatchdogPeriod;
    u32 uApicTimerCounter;
    u32 uWatchdogCounter;
};
// The CMOS clock's timers in that order: periodic, alarm, update clear.
constexpr u32 SARE_OBSOLETE_CMOS_TIMERS = 3;

struct SareObsoleteStuff {
    SareObsoletePit Pit[SARE_OBSOLETE_PIT_CHANNELS];
    u64 uHpetConf;
    u64 uHpetIntSts;
    u64 uHpetCounter;                // in the older 10 MHz ticks
    SareObsoleteHpetTimer HpetTimers[SARE_OBSOLETE_HPET_TIMERS];
    u64 uHpetPeriodic[SARE_OBSOLETE_HPET_TIMERS];
    SareObsoleteTimer TimerList[SARE_OBSOLETE_TIMERS];
    u32 uLenTimerList;
    u32 PMTimer_bContinues;
    u32 PMTimer_uCounter;
    u32 CmosTimer_bContinues[SARE_OBSOLETE_CMOS_TIMERS];
    u32 CmosTimer_uCounter[SARE_OBSOLETE_CMOS_TIMERS];
    SareObsoleteVcpuTimers Vcpu[MAX_VCPUS];
    u64 uHpetWaitTimer;
    u64 uHpetWaitPeriod;
    u64 uHpetLastTime;
    u32 uNeedToServiceMask;
    u32 uTimePeriod;
    u64 uMinTimerIntDelayTicks;
};
extern SareObsoleteStuff SaReObsoleteStuff;

// The record's table, a subsystem of the main table.
constexpr u32 SARE_OBSOLETE_RECORDS = 19;
extern const SareItem g_SaReObsoleteStuff[SARE_OBSOLETE_RECORDS + 2];

// The older timer list with the conversion of every older timer item after
// the load (the devices' timers are its registered pointers).
constexpr u32 SARE_TIMER_LIST_RECORDS = 5;
extern const SareItem g_TimerListSys[SARE_TIMER_LIST_RECORDS + 2];

// Getters of the per-VCPU and per-channel slots, for the older items of the
// tables that hold them now; an index beyond the slots aborts.
void* GetObsoleteApicTimerPeriodPtr(u32 vcpu);
void* GetObsoleteApicTimerCounterPtr(u32 vcpu);
void* GetObsoleteWatchdogTimerPeriodPtr(u32 vcpu);
void* GetObsoleteWatchdogTimerCounterPtr(u32 vcpu);
void* GetObsoletePitTimerPeriodPtr(u32 channel);
void* GetObsoletePitTimerCounterPtr(u32 channel);
void* GetObsoletePitTimerInWaitPtr(u32 channel);
void* GetObsoletePitTimerOutWaitPtr(u32 channel);
void* GetObsoletePitTimerChLatchedPtr(u32 channel);
void* GetObsoletePitTimerStLatchedPtr(u32 channel);
void* GetObsoletePitTimerModeBdcPtr(u32 channel);
void* GetObsoletePitTimerGatePtr(u32 channel);
void* GetObsoletePitTimerOutPtr(u32 channel);
void* GetObsoletePitTimerActiveTimerPtr(u32 channel);
void* GetObsoletePitTimerCntZeroedPtr(u32 channel);

// A timer of an older image: its period, whether it ran and was periodic,
// and its time left (0: a whole period). It is stopped and, when it ran,
// queued again at now plus its time left. False for a running timer that
// cannot run here.
bool SareObsoleteTimerRestart(SysTimer* t, u64 period, bool active, bool periodic, u64 left, u64 now);

} // namespace Mon
