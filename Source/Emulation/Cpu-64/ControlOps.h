// The guest's control registers as the emulated instructions, the task
// switch and the hardware back ends write them.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"

namespace Mon {

struct DcInstruction;

// Each raises #GP(0) and changes nothing when the value is refused.
void SetGuestCr0(u32 vcpu, u64 value);
void SetGuestCr4(u64 value, u32 vcpu);

// The width of a MOV to or from a control or debug register: 64 bits in
// 64-bit code whatever the prefixes (a 66 or 67 prefix is logged), else 32.
u32 SystemMoveWidth(const DcInstruction* instr, u32 vcpu, bool debugRegister);

} // namespace Mon
