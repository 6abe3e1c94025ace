// The TSC rate, the conversions between ticks and microseconds, the system
// time the monitor extrapolates from the host's time base, and the guest
// TSC modes: emulated (RDTSC intercepted, the guest TSC follows virtual
// time) and native (the guest reads the host TSC plus a per-VCPU offset).
#pragma once

#include "Core/Time/TscState.h"

namespace Mon {

void SetTscFrequency(u64 hz);
u64 GetTscFrequency();
u64 TscToUsec(u64 ticks);
u64 UsecToTsc(u64 usec);
u64 NsecToTsc(u64 nsec);

// The current VCPU's system time in microseconds, and the TSC value it was
// computed from through tsc (may be null). 0 when the TSC is not past the
// host's base, and tsc is then left alone.
u64 GetSystemTime(u64* tsc);

// The same, answering false on a TSC error with both outputs left alone:
// 0 is a valid time, so a failed read must never be taken for one. Every
// caller that stores the time it reads uses this form.
bool GetSystemTime(u64* now, u64* tsc);

// Raises u64MaxGuestTSC to guestTsc unless it is already higher, and
// returns the value it holds afterwards: the guest TSC a VCPU may hand out
// without going below what another VCPU already handed out.
u64 RaiseMaxGuestTsc(u64 guestTsc);

// After a stay at the host: re-bases the guest TSC offsets when the host
// TSC went backwards or jumped.
void CheckHostTscJump(u64 after, u64 before);

// Guest TSC mode tracking: a VCPU seen at CPL 3, and a guest PAT write that
// starts the tracking over for the guests that need it.
void NoteVcpuInRing3(u32 vcpu);
void ResetRing3Tracking();

// The deferred steps of the mode switches. The global ones run on the
// blocking queue (argument unused), the per-VCPU ones on the VCPU itself.
void NativeRdtscOn(u64 unused);
// A state image carries the emulated guest TSC alone: where the guest
// reads the host's, the emulated one is set to what each VCPU reads, so
// that the resumed guest's TSC, and the clock records stamped with it,
// never go back.
void TscFoldNativeBeforeSuspend();
void NativeRdtscOff(u64 unused);
void RebaseTscOffsets(u64 unused);
void ApplyGuestTscWrite(u64 unused);
// Every VCPU's guest TSC reads value from now on, in either mode; a value
// written by a VCPU but 0 never moves a TSC backwards.
void ApplyGuestTsc(u64 value, u32 writer);
// A machine reset: every guest TSC starts again from 0.
void TscMachineReset();
void VcpuRdtscExitingOn(u64 vcpu);
void VcpuRdtscExitingOff(u64 vcpu);
void VcpuApplyTscOffset(u64 vcpu);
// The guest OS families 9 and 15: small time steps until the guest first
// reaches CPL 3, and native RDTSC in long mode only with a paravirtual
// clock.
bool GuestOsNeedsSmallTimeSteps();
// 1 when the guard of NativeRdtscOn applies to the current guest.
u32 NativeRdtscGuardApplies();

// Loads the VCPU's TscGuestOffset into the back end's TSC offset.
void HvtSetTscOffset(u32 vcpu);

// The VCPU's guest TSC: the emulated one (EmGuestTsc plus the VCPU's
// offset); in native-RDTSC mode the TSC at its last guest exit, which
// without an invariant host TSC never goes below the emulated one.
u64 GetGuestTsc(u32 vcpu);
// The emulated guest TSC, without any floor.
u64 GetGuestTscRaw(u32 vcpu);
// What the VCPU's RDTSC would read at this moment, for a device whose clock
// must agree with the guest's own: with an invariant host TSC in native
// mode the host's plus the offset (GetGuestTsc stands still while the VCPU
// is at the host), else GetGuestTsc.
u64 GetGuestTscNow(u32 vcpu);
// The VCPU's monotonic guest TSC minus the host TSC tsc: the guest TSC
// offset to use from now on.
u64 GetGuestTscSince(u32 vcpu, u64 tsc);
// Makes the VCPU's emulated guest TSC read value from now on.
void SetGuestTsc(u32 vcpu, u64 value);
void SetGuestTscAll(u64 value);

} // namespace Mon
