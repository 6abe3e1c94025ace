// Virtual-time timers: named timers of the devices and the monitor, queued
// in one list sorted by expiry in virtual time.
//
// Least form: the timer record, the sorted list with its lock, start and
// stop, and the members the timer thread and the watchdog use. The advance
// of virtual time and the time start-up come with the virtual-time module.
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
    u32 Vcpu;
    u64 NextTimePoint;
    volatile u64 ExpirationTime;   // absolute while queued, the time left while not
    u64 InitCounter;        // period in microseconds
    volatile u32 Flags;
    SysTimerFunc TimerFunc;
    char name[SYSTIMER_NAME_MAX + 1];
    ListLink QueueLink;
    ListLink RunLink;
    u64 uArgument;
};

struct SYSTIMERLIST_VCPU {
    volatile u32 bWatchdogArmed;
    SysTimer WatchdogTimer;
};

struct SystemTimersState {
    volatile u32 DisableTimeUpdate;   // VCPUs with a timer interrupt not yet taken into the guest
    u32 bLimitTimePeriod;
    u64 LastSysTime;
    ListLink TimerList;
    u32 uWatchdogStartTimeout;
    u32 uWatchdogTimeout;
    volatile u32 uWatchdogMask;       // VCPUs whose watchdog fired
    u32 bWatchdogEnabled;
    SysTimer WatchdogStartTimer;
    SYSTIMERLIST_VCPU Vcpu[MAX_VCPUS];
    u64 MinTimer;
    u32 MinTimerIntDelayUsec;         // guest work owed after a timer interrupt
    u32 uMinTimerDelta;
    u32 uMinTimerCoefficient;
    u32 uRate;
    u32 uHaltMicrosecIgnore;          // "kernel.hlt_spin_limit": shorter halts are spun in the monitor
    volatile u32 uTimerSeq;           // odd while a timer's Flags and ExpirationTime change
    SpinLock TimersLock;
};

// Prepares all time state and reads the time settings (monitor
// initialisation).
void VirtTimeInit();

// Brings guest time up to date: 0 before each guest entry, 1 for every
// guest read of a clock, 2 in halt processing.
void GetTimeUsec(u32 mode);
// The microseconds of system time VCPU vcpu may stay halted at the host
// before virtual time owes it a timer; at least 1.
u64 HaltSleepDeadline(u32 vcpu, u64 now);

void InitTimer(SysTimer* t, SysTimerFunc callback, u64 argument, u64 count, const char* name);
void StartTimer(SysTimer* t, u64 period, u32 flags);
void StartTimerLocked(SysTimer* t, u64 period, u32 flags);
void StopTimer(SysTimer* t);
void StopTimerLocked(SysTimer* t);
inline bool TimerIsQueued(const SysTimer* t) { return (t->Flags & SYSTIMER_QUEUED) != 0; }

u64 GetVirtTime();

// Caller holds TimersLock: MinTimer := the smallest period in the list.
void UpdateMinTimer();

// Aborts with id when more than one VCPU runs and TimersLock is free.
void TimersLockCheckHeld(const char* id, u32 line);

} // namespace Mon
