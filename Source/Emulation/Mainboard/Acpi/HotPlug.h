// Hot-plug and memory-map changes: what the asynchronous event processing
// calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host changed the CPU count, the memory size or a button (event bit
// 22).
void HotPlugChangeHandler();

} // namespace Mon
