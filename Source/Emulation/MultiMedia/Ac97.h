// AC'97 sound: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host's sound worker needs the device (event bit 6).
void ac97_on_host_event();

} // namespace Mon
