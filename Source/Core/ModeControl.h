// Guest CPU mode control.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Segment-model class bits of uGuestCodeExecMode.
constexpr u32 EXEC_MODE_CLASS_MASK = 0x30;
constexpr u32 EXEC_MODE_CLASS_V86_FRAME = 0x10;

// Top of the VCPU's monitor stack for a segment-model class: the ring-0
// stack pointer of its TSS. The virtual-8086 frame is four slots longer.
u64 GetVcpuMonStackTop(u32 vcpu, u32 modeClass);

// Grows with the guest's emulation-heavy behaviour; the engine choice
// compares it with 1000.
extern u32 EmulationScore;

} // namespace Mon
