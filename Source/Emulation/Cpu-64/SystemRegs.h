// The guest's control registers as the instructions that write them see
// them.
#pragma once

#include "MonTypes.h"

namespace Mon {

// A guest CR3 load: with paging on, the paging code is told to follow it.
void SetGuestCr3(u64 value, u32 vcpu);

} // namespace Mon
