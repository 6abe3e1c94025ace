// The serial ports: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host's serial worker has news for a port (event bits 10 to 13).
void SerialProcessHostEvent(u32 port);

} // namespace Mon
