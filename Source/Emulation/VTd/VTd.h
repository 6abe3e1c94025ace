// Pass-through of host devices: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Injects the pending interrupts of passed-through host devices; the
// number of sources served.
u32 VTdSetIntRequest();
// The IOAPIC's EOI of a pin whose line interrupt a passed-through device
// may share.
void VTdIntxEoi(u32 irq);

} // namespace Mon
