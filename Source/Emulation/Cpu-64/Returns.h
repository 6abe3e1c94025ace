// The protected-mode and long-mode IRET, also called directly by the fast
// return of the paravirtual monitor calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// size: the operand size in bytes (2, 4 or 8).
void Iret(u32 vcpu, u8 size);

} // namespace Mon
