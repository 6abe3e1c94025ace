// Least forms: the fast system-call paths are not built yet. A SYSENTER
// fault is left to the generic path; an INT 0x80 already moved past resumes
// through a full pass of the run loop.
#include "Core/FastSysctl.h"

namespace Mon {

u32 FastSysctlHandleSysenterFault(GuestSwitchStack*, u32*) { return 0; }
u32 FastInt80Simulation(GuestSwitchStack*, u32) { return 0; }

u32 bReSysctlOpt;

} // namespace Mon
