// The memory balloon: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host changed the balloon's target (event bit 37).
void PciBalloonOnHostEvent();

} // namespace Mon
