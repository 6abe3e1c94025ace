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

} // namespace Mon
