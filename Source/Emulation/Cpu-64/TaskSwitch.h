// The processor's task switch in software, for a guest in protected mode.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"

namespace Mon {

enum TaskSwitchKind : u32 {
    TASK_SWITCH_JUMP = 100,
    TASK_SWITCH_CALL = 101,     // also event delivery through a task gate
    TASK_SWITCH_RETURN = 102,   // IRET with NT set
};

// Saves the current task into its TSS and loads the task of the checked
// TSS descriptor d: registers, LDT, CR3 and segments, with the busy bits,
// the back link and NT as the kind asks. Faults are raised.
void SwitchTask(u16 selector, const DESCRIPTOR_INFO* d, u32 kind);

} // namespace Mon
