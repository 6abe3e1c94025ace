// Virtual-time timers: named timers of the devices and the monitor, queued
// in one list sorted by expiry in virtual time, the guest's microsecond
// clock that the time advance moves towards the system time.
#pragma once

#include "Core/Time/VirtTimeState.h"

namespace Mon {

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
