// Guest time advance: when and how far virtual time moves towards the
// system time, firing the timers it reaches. It moves only on VCPUs that
// run monitor code, in steps that stop at every expiry; after a timer
// interrupt it waits until the interrupted VCPU has done some guest work;
// the system time it holds back is a backlog, paid back later at a bounded
// rate within a budget per 100 ms window, or dropped past 60 seconds.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum GetTimeUsecMode : u32 {
    TIME_UPDATE_NORMAL = 0,     // before guest entry
    TIME_UPDATE_FORCED = 1,     // a guest read of a clock
    TIME_UPDATE_NO_CAP = 2,     // halt processing: no step cap
};

// A backlog above this is dropped.
constexpr u64 TIME_BACKLOG_DROP_USEC = 60000000;
// The length of a catch-up budget window.
constexpr u64 TIME_BUDGET_WINDOW_USEC = 100000;

void GetTimeUsec(u32 mode);
// noCap is the halt's: a halted VCPU leaves time to those running (see
// HaltedVcpuDefersTime).
void TryAdvanceVirtualTime(u64 now, u32 noCap);
// While time moves in small steps, a halted VCPU does not move it when
// another running VCPU is not halted: it would move it by all the system
// time since that VCPU's last update, so that a measurement the other
// makes (its TSC against the PIT) sees a jump as large as the host kept
// that VCPU from running. The running VCPU moves it, as it would alone.
// The halt waits for the first timer as though time went at the host's
// pace; what the VCPU is sent wakes it earlier.
bool HaltedVcpuDefersTime(u32 vcpu);
// Caller holds TimersLock, which this releases.
void AdvanceVirtualTime(u64 advance, u64 elapsed, u64 now);
// Moves virtual time as far as it may go without reaching the first
// expiry, for a device about to read it; fires nothing.
u64 VirtTimeAdvance();

void ClearTimeBacklog();
u32 GetTimeBacklog();
void ResyncLastSysTime();
// Atomic OR and AND-NOT of ParavirtGuestClock; the old value.
u32 VirtTimeSetFlags(u32 bits);
u32 VirtTimeClearFlags(u32 bits);

// The catch-up that may be added to an elapsed time at system time now.
u64 TimeCatchUpAllowance(u64 elapsed, u64 now);

} // namespace Mon
