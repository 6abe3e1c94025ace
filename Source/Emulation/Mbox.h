// The firmware mailbox: 32-bit values at guest-physical 0xF0000 that tell
// the guest firmware what no emulated register carries. The monitor keeps
// a copy and writes each value into guest memory when it is set; it never
// reads the block back.
#pragma once

#include "Core/DeviceCalls.h"
#include "Emulation/MboxState.h"

namespace Mon {

// Clears the block and sets the version and the platform flags (platform
// start-up, before any device sets a value).
void MboxInit();
// Sets value id (below MBOX_END) in the copy and in guest memory.
void MboxSetValue(u32 id, u32 value);

} // namespace Mon
