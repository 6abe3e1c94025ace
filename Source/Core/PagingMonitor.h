// Walks of the monitor's own page tables, and monitor pointers to guest
// linear addresses.
#pragma once

#include "MonTypes.h"

namespace Mon {

// A monitor pointer to the guest byte at a linear address, or null.
void* GuestLinToMonPtr(u64 linear);

} // namespace Mon
