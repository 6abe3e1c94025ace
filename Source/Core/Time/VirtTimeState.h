// The types of VirtTime.h, by value in monitor state: the prototypes stay
// in VirtTime.h, so that a change to them rebuilds only their users.
#pragma once

#include "AtomicOps.h"
#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

// u32 mask of the VCPUs the callback interrupted = TimerFunc(virtual time, argument).
using SysTimerFunc = u32 (*)(u64 now, u64 argument);

// Bits of SysTimer::Flags.
constexpr u32 SYSTIMER_QUEUED = 0x1;
constexpr u32 SYSTIMER_PERIODIC = 0x8;

constexpr u32 SYSTIMER_NAME_MAX = 32;

struct SysTimer {
    volatile u32 Vcpu;               // the VCPU its last callback interrupted
    volatile u64 NextTimePoint;      // guest progress Vcpu owes before the next expiry passes
    volatile u64 ExpirationTime;     // absolute while queued, the time left while not
    volatile u64 InitCounter;        // period in microseconds
    volatile u32 Flags;
    SysTimerFunc TimerFunc;
    char name[SYSTIMER_NAME_MAX + 1];
    ListLink QueueLink;              // in TimerList while queued
    ListLink RunLink;                // in an update's expired list while its callback is due
    u64 uArgument;
};

// A deadline computed for a VCPU, kept until the first timer changes.
struct TimerDeadlineCache {
    volatile u64 uResult;            // microseconds
    u64 uSysTime;                    // system time of the computation
    u64 uHeadExpiry;                 // the first timer's expiry then; 0 = invalid
};

struct SYSTIMERLIST_VCPU {
    TimerDeadlineCache HaltDeadline;
    TimerDeadlineCache PreemptDeadline;
    volatile u32 bWatchdogArmed;
    u32 bSkipNextUpdate;             // the last update of this VCPU was forced
    SysTimer WatchdogTimer;
};

// MonState.SystemTimers.
struct SystemTimersState {
    volatile u32 DisableTimeUpdate;  // VCPUs with a timer interrupt not yet taken into the guest
    volatile u32 bLimitTimePeriod;   // small steps until the guest first reaches CPL 3
    // Stored through the atomics: the halt deadline reads both without the lock.
    volatile u64 LastSysTime;        // system time virtual time has accounted for
    volatile u32 RemainingTime;      // backlog: system time not yet given to virtual time
    u32 uUpdatePeriod;               // a normal update is due after this much system time
    ListLink TimerList;              // queued timers by ascending expiry
    u32 uHaltMicrosecIgnore;         // "kernel.hlt_spin_limit"
    u32 uWatchdogStartTimeout;
    u32 uWatchdogTimeout;
    volatile u32 uWatchdogMask;      // VCPUs whose watchdog fired
    u32 bWatchdogEnabled;
    SysTimer WatchdogStartTimer;
    SYSTIMERLIST_VCPU Vcpu[MAX_VCPUS];
    volatile u64 MinTimer;           // smallest period of a queued timer; all ones for none
    u32 MinTimerIntDelayUsec;        // guest work owed after a timer interrupt
    u32 uMinTimerDelta;              // step cap while bLimitTimePeriod, from MinTimer
    u32 uMinTimerCoefficient;
    volatile u32 ParavirtGuestClock; // the guest uses a paravirtual clock
    u32 uRateMode;                   // catch-up: 0 none, 1 rate from the backlog, else fixed
    volatile u32 uRate;
    u32 uBacklogLimit;               // catch-up budget per window
    volatile u64 BudgetWindowStart;
    volatile u32 uBudgetUsed;
    u32 bCoalescing;
    volatile u32 uTimerSeq;          // odd while a timer's Flags and ExpirationTime change
    volatile u32 uUpdateSeq;         // odd while virtual time is advanced
    SpinLock TimersLock;
};

#define TIMERS_LOCK_SITE(line) MON_LOCK_SITE_AT("&MonState.SystemTimers.TimersLock", line)
// Also looked at without the lock, before a caller takes it to decide.
inline bool TimerIsQueued(const SysTimer* t) { return (AtomicRead32(&t->Flags) & SYSTIMER_QUEUED) != 0; }
// The expiry, as the lock-free looks at the first timer read it.
inline u64 TimerExpiration(const SysTimer* t) { return AtomicRead64(&t->ExpirationTime); }

} // namespace Mon
