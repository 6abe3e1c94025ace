// The guest debugger cannot be attached yet, so its hooks have nothing to do.
#include "Dbg/GuestDebugger.h"

namespace Mon {

void GuestDebuggerCheckBpFast(u32) {}
u32 GuestDebuggerSsPendingGet(u32) { return 0; }
void GuestDebuggerHandleSS_(u32) {}
u32 GuestDebuggerSsHoldEvent(u32) { return 0; }
void GuestDebuggerSsPendingSet(u32) {}
void GuestDebuggerVcpuInit(u32) {}
u32 GuestDebuggerModeChangeFlags() { return 0; }
void GuestDebuggerCheckModeInternal(u32, u32) {}
void GuestDebuggerDrStateApply(u32) {}

} // namespace Mon
