// VCPU entry, the run loop and the world switch.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"

namespace Mon {

// First word of a VcpuExecFlags record: the execution technology in use.
constexpr u32 VCPU_EXEC_VTX = 0x01;
constexpr u32 VCPU_EXEC_SVM = 0x08;
constexpr u32 VCPU_EXEC_HVT = VCPU_EXEC_VTX | VCPU_EXEC_SVM;
// Debugger attachment.
constexpr u32 VCPU_EXEC_MON_DEBUGGER = 0x80;
constexpr u32 VCPU_EXEC_GUEST_DEBUGGER = 0x100;

struct VcpuExecFlagsRecord {
    volatile u32 uFlags;
    volatile u32 uAsyncWork;
    u8 _rsv08[24];
};
MON_CHECK_SIZE(VcpuExecFlagsRecord, 32);

extern VcpuExecFlagsRecord VcpuExecFlags[MAX_VCPUS];

// Restarts the current VCPU's run loop on a fresh stack; never returns.
MON_NORETURN void JumpToPrepareStartGuest();

extern "C" {
// Stores RFLAGS, the general registers, the caller's stack pointer and the
// return address into ctx and marks it saved, so that the host sees where
// the monitor stopped.
void WorldSwitchSaveContext(WorldSwitchCtx* ctx);
}

} // namespace Mon
