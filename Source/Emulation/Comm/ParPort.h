// The parallel printer ports LPT1-LPT3: emulated registers whose strobed
// bytes go to the host's worker through a byte ring in ASYNC_MEMORY, or the
// guest's accesses passed through to a real port of the host.
#pragma once

#include "Emulation/Comm/ParPortState.h"

namespace Mon {

extern DevIrqInfo g_LptInt[LPT_COUNT];

void ParPortInit();
// The ports the machine has, as the reset line leaves them.
void ParPortMachineReset();
void ParPortUninit();
IoPortStatus ParPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ParPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
void ParPortWaitTimerCallback(u64 port);

} // namespace Mon
