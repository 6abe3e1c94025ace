// Transition timing: every entry into and exit from guest code is stamped
// with the TSC, which accounts monitor and guest time per VCPU, publishes
// the VCPU's run state and keeps the guest TSC monotonic across VCPUs.
#pragma once

#include "MonTypes.h"
#include "Core/Time/VirtTimeState.h"

namespace Mon {

// Set at first start when the monitor runs under an outer hypervisor of its
// own kind, which then hears of every guest entry and exit.
extern u32 g_bOuterHvSameKind;

// Last thing before guest code of VCPU vcpu runs.
void TimingGuestEnter(u32 vcpu);
// First thing after guest code of VCPU vcpu stopped.
void TimingGuestExit(u32 vcpu);

void FormatCountField(const u32* object);

// A virtual-time timer's time left (its count when not queued), read
// without TimersLock.
u64 TimerGetExpiry(const SysTimer* timer);

} // namespace Mon
