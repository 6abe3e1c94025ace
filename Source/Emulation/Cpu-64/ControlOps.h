// The guest's control registers as the emulated instructions and the task
// switch write them. Least forms: CR0 (with the long-mode activation and
// the mode and paging-mode re-checks) and CR3; the rest of MOV CR, the
// FPU consequences of CR0 and CR4 come with the system-state instructions.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Raise #GP(0) and change nothing when the value is refused.
void SetGuestCr0(u32 vcpu, u64 value);
void SetGuestCr3(u64 value, u32 vcpu);

} // namespace Mon
