// The guest's debug registers as MOV DR and the hardware back ends' DR
// exits write and read them.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Both raise #DB when DR7.GD is set, #UD for DR4 or DR5 under CR4.DE and
// #GP(0) for a number above 7 or an execute breakpoint with a length; a
// refused move changes nothing.
void MovToDr(u32 n, u64 value, u32 vcpu);
u64 MovFromDr(u32 n, u32 vcpu);

} // namespace Mon
