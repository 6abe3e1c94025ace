// Virtual-time timers: named timers of the devices and the monitor, queued
// in one list sorted by expiry in virtual time, the guest's microsecond
// clock that the time advance moves towards the system time.
#pragma once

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

// Prepares all time state and reads the time settings (monitor
// initialisation).
void VirtTimeInit();

void InitTimer(SysTimer* t, SysTimerFunc callback, u64 argument, u64 count, const char* name);
// period must not be 0, which aborts: a caller that takes a period from the
// guest checks it first.
void StartTimer(SysTimer* t, u64 period, u32 flags);
void StartTimerLocked(SysTimer* t, u64 period, u32 flags);
// The same, with the first expiry firstDelay from now instead of a period.
void StartTimerLockedDelayed(SysTimer* t, u64 firstDelay, u64 period, u32 flags);
void StopTimer(SysTimer* t);
void StopTimerLocked(SysTimer* t);
inline bool TimerIsQueued(const SysTimer* t) { return (t->Flags & SYSTIMER_QUEUED) != 0; }

// fn(virtual time, argument) under TimersLock.
u32 CallWithTimersLock(u32 (*fn)(u64 now, u64 argument), u64 argument);

u64 GetVirtTime();
void DumpTimers();

// Caller holds TimersLock: MinTimer := the smallest period in the list.
void UpdateMinTimer();

// Caller holds TimersLock: sets a timer's queued bit and expiry as one
// change for the lock-free readers; links it into the list by its expiry.
void TimerSetQueuedLocked(SysTimer* t, u32 queued, u64 expiration);
void TimerInsertSortedLocked(SysTimer* t);

// Aborts with id when more than one VCPU runs and TimersLock is free.
void TimersLockCheckHeld(const char* id, u32 line);

// The first queued timer, or null; read without the lock by whoever checks
// what it read against the sequence words.
SysTimer* TimerListFirst();
// Its time left (all ones for an empty list). Caller holds TimersLock.
u64 TimerHeadRemaining();

} // namespace Mon
