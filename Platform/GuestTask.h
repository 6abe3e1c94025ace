// Part of the platform stand-in; see Platform.h. Task switches of legacy
// protected mode as the simulated VMX and SVM meet them: the guest
// processor stops in front of a far CALL or JMP through a TSS descriptor or
// a task gate and in front of an IRET with NT set (GuestInsn::TaskSwitch).
// Before a task switch may exit, the processor checks the gate, the new
// TSS's selector, descriptor type, presence and limit; a failed check is a
// fault of the instruction instead.
#pragma once

#include "GuestCpu.h"

namespace Plat {

// How a task switch starts, numbered as the VMX exit qualification has it.
enum GuestTaskSource : u8 { GUEST_TASK_CALL = 0, GUEST_TASK_IRET = 1, GUEST_TASK_JMP = 2, GUEST_TASK_GATE = 3 };

struct GuestTaskSwitch {
    bool fault = false;
    u32 vector = 0, errorCode = 0;
    u64 cr2 = 0;            // a #PF reading the tables
    u16 selector = 0;       // the new TSS
    u8 source = GUEST_TASK_CALL;
};

// The checks for the task switch the processor stopped in front of, on the
// state saved at the stop.
GuestTaskSwitch GuestTaskSwitchCheck(const GuestCpuState& s, const GuestStop& st);

} // namespace Plat
