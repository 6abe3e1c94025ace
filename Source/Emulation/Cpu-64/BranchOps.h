// Checks and steps shared by the emulated control transfers.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Raises #GP(0) when a new instruction pointer is not canonical (is64) or
// lies beyond the code segment's limit; nothing in real mode.
void CheckBranchTarget(u64 target, u32 is64, u32 limit);

} // namespace Mon
