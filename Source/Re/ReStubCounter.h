// The counter stubs: rdtsc answers RDTSC from the processor's TSC and the
// VCPU's offset; rdpmc hands the tools gate's RDPMC commands to the
// monitor through a fast monitor call.
#pragma once

#include "MonTypes.h"
#include "Re/ReStubBranch.h"

namespace Mon {

struct DcInstruction;

const ReStubKindOps* ReStubCounterOps(u32 kind);

// rdtsc's matcher predicate: native RDTSC is on.
u32 ReStubRdtscAccepts(const DcInstruction* instr);

} // namespace Mon
