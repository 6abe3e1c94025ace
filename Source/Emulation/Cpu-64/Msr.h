// The guest's model-specific registers: the MSR model behind RDMSR, WRMSR
// and the hardware back ends' MSR exits.
#pragma once

#include "MonTypes.h"

namespace Mon {

// An MSR of the current VCPU. Unmodelled MSRs read 0 and ignore writes;
// a refused write raises #GP(0) and changes nothing.
u64 RdGuestMsr(u32 msr);
void WrGuestMsr(u32 msr, u64 value);

// The guest's EFER write (WRMSR, and the back ends' EFER exits).
void WrGuestEfer(u32 vcpu, u64 value);

// Memory-type and range checks of the MTRR writes: #GP(0) on a type the
// processor refuses or a reserved bit. kind is MTRR_BASE_KIND or
// MTRR_MASK_KIND.
void CheckMtrrMemoryType(u64 type);
void CheckMtrrPhysRange(u64 value, u64 kind);
constexpr u64 MTRR_BASE_KIND = 0xFF;
constexpr u64 MTRR_MASK_KIND = 0x800;

} // namespace Mon
