// The PCI video function: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host completed a video request (event bit 24).
void PciVideoHostEvent();

} // namespace Mon
