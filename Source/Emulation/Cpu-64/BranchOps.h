// Checks and steps shared by the emulated control transfers.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"

namespace Mon {

// The part of CheckBranchTarget for a target outside: #GP(0) unless the
// guest is in real mode.
void BranchTargetOutside(u64 target, u32 is64, u32 limit);

// Raises #GP(0) when a new instruction pointer is not canonical (is64) or
// lies beyond the code segment's limit; nothing in real mode.
inline void CheckBranchTarget(u64 target, u32 is64, u32 limit)
{
    if (is64 ? !CanonicalLinear(target) : (u32)target > limit)
        BranchTargetOutside(target, is64, limit);
}

// The check of a new RIP against the code segment about to be loaded (its
// limit, or the canonical form for 64-bit code).
void CheckBranchTargetIn(u32 vcpu, u64 rip, const DESCRIPTOR_INFO* cs);

// RIP in the code width: all 64 bits in 64-bit code, else bits 31:0 with
// the upper half kept. The old RIP is recorded first.
void SetRipInCodeWidth(u32 vcpu, bool is64, u64 target);

} // namespace Mon
