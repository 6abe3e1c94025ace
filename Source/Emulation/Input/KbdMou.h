// The PS/2 keyboard and mouse: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Keyboard or mouse input from the host (event bits 4 and 5), with the
// event word taken.
void KbdMouProcessHostEvent(u64 events);

} // namespace Mon
