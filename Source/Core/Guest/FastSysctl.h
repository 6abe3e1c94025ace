// Fast system calls: guest system-call instructions served without a full
// pass of the run loop.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct GuestSwitchStack;

// Non-zero when the #UD in the frame was a SYSENTER that was completed
// here; *resumeCode is then the guest-exception path's resume code.
u32 FastSysctlHandleSysenterFault(GuestSwitchStack* frame, u32* resumeCode);
// Performs the guest's INT 0x80 system call directly; returns the
// guest-exception path's resume code.
u32 FastInt80Simulation(GuestSwitchStack* frame, u32 vector);

// 1 while the translator's system-call optimisations are on; mode control
// then keeps monitor GDT 0 and maps every native segment.
extern u32 bReSysctlOpt;

struct DcInstruction;

// The system-call instruction each guest privilege level uses, by its
// second opcode byte (0x34 SYSENTER, 0x35 SYSEXIT, 0x05 SYSCALL, 0x07
// SYSRET; 0 none yet).
struct FastSysctlState {
    u8 auRegistered[4];
};
extern FastSysctlState g_FastSysctl;

// 1 when the instruction of that second opcode byte is, or now becomes,
// the one registered for the CPL; else 0 with a warning.
u32 FastSysctlCheckRegistered(u32 cpl, u8 secondByte);
// Called by the four instruction handlers before they emulate: registers
// the instruction for the current CPL; 1 when the fast system-call layer
// performed it, 0 when the handler goes on to its emulation.
u32 FastSysctlRegisterSysenter(DcInstruction* instr);
u32 FastSysctlRegisterSysexit(DcInstruction* instr);
u32 FastSysctlRegisterSyscall(DcInstruction* instr);
u32 FastSysctlRegisterSysret(DcInstruction* instr);

} // namespace Mon
