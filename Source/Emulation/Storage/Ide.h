// The IDE and ATAPI controller: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host finished IDE requests (event bits 0 to 3); clears the bits it
// served.
void IdeProcessCompletion();

} // namespace Mon
