// Pass-through of host devices: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Injects the pending interrupts of passed-through host devices; the
// number of sources served.
u32 VTdSetIntRequest();

} // namespace Mon
