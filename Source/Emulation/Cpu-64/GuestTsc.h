// The guest's TSC as the emulation hands it out: its writes and RDTSC;
// the readers are the monitor's (Core/Time/Tsc.h).
#pragma once

#include "MonTypes.h"
#include "Core/Time/Tsc.h"

namespace Mon {

// A guest write of the TSC MSR by the current VCPU; with synchronised TSCs
// it reaches every VCPU through a deferred procedure.
void WrGuestTsc(u64 value);

struct DcInstruction;
// RDTSC of the VCPU with its checks (instr null for the back ends' exits):
// EDX:EAX receive the value, which is also returned.
u64 EmulateRdtsc(DcInstruction* instr, u32 vcpu);

} // namespace Mon
