// Checks and steps shared by the emulated control transfers.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Raises #GP(0) when a new instruction pointer is not canonical (is64) or
// lies beyond the code segment's limit; nothing in real mode.
void CheckBranchTarget(u64 target, u32 is64, u32 limit);

// A relative jump from the current RIP: the target (16 bits wide when is16)
// is checked against the current CS and becomes RIP in the code width.
void BranchRelative(u32 is16, i64 displacement);

} // namespace Mon
