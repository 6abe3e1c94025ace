// How long a VCPU may stay away, in system time, before virtual time owes
// the guest a timer event: the VMX-preemption timer's next deadline and a
// halted VCPU's sleep at the host. Computed without TimersLock from a
// snapshot read under the sequence words, and cached per VCPU until the
// first timer changes.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Microseconds from system time now, at least 1.
u64 TimerNextDeadline(u32 vcpu, u64 now);
u64 HaltSleepDeadline(u32 vcpu, u64 now);

} // namespace Mon
