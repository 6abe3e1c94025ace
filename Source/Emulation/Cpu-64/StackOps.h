// The guest stack of the instruction emulator: the stack width, the room
// checks of pushes and pops, and the primitive pushes and pops that far
// transfers, event delivery, returns and task switches build on. Memory is
// always written before RSP changes, so a fault leaves RSP as it was.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/MonStateShare.h"

namespace Mon {

// Room for a push or a pop of size bytes at the current SS:SP: 1 fits,
// 0 does not. Always 1 while CR0.PE is clear.
u32 CheckStackPush(u32 size);
u32 CheckStackPop(u32 size);
// The push check on a stack about to be entered.
u32 CheckStackPushAt(const DESCRIPTOR_INFO* ss, u64 sp, u32 size);

// The pop of StackPushRaw (Core/Vcpu/EmulatorCalls.h), the value
// zero-extended.
u64 StackPopRaw(u8 size);

// Any size, with the room check in protected mode outside virtual-8086
// mode (#SS(0) when it fails).
void PushStack(const void* bytes, u32 size);
void PopStack(void* dst, u32 size);

// The stack width: 8 in 64-bit code, else 4 with SS.B set, else 2.
u32 GuestStackWidth(u32 vcpu);

} // namespace Mon
