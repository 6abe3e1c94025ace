// The PCI video function: what the VGA, guest-physical memory and the
// asynchronous event processing ask of it.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Video memory in 4 KB pages: the open request's second memory size, at
// most 64 K pages (256 MB).
u32 PciVideoGetMemorySize();
// The host completed a video request (event bit 24).
void PciVideoHostEvent();

} // namespace Mon
