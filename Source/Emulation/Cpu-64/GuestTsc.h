// The guest's TSC as the emulation hands it out.
//
#pragma once

#include "MonTypes.h"

namespace Mon {

// The VCPU's guest TSC: the emulated one (EmGuestTsc plus the VCPU's
// offset); in native-RDTSC mode the TSC at its last guest exit, which
// without an invariant host TSC never goes below the emulated one.
u64 GetGuestTsc(u32 vcpu);
// The emulated guest TSC, without any floor.
u64 GetGuestTscRaw(u32 vcpu);
// The VCPU's monotonic guest TSC minus the host TSC tsc: the guest TSC
// offset to use from now on.
u64 GetGuestTscSince(u32 vcpu, u64 tsc);
// Makes the VCPU's emulated guest TSC read value from now on.
void SetGuestTsc(u32 vcpu, u64 value);
void SetGuestTscAll(u64 value);
// A guest write of the TSC MSR by the current VCPU; with synchronised TSCs
// it reaches every VCPU through a deferred procedure.
void WrGuestTsc(u64 value);

struct DcInstruction;
// RDTSC of the VCPU with its checks (instr null for the back ends' exits):
// EDX:EAX receive the value, which is also returned.
u64 EmulateRdtsc(DcInstruction* instr, u32 vcpu);

} // namespace Mon
