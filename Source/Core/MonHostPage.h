// The host page that holds a byte of the monitor's own data, for mapping it
// at a second address (the translator's frames window).
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u64 MON_NO_HOST_PAGE = ~0ull;
u64 MonHostPageOf(const void* address);

} // namespace Mon
