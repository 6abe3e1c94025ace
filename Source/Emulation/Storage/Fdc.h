// The floppy controller: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host finished a floppy request (event bit 7).
void FdcProcessCompletion();

} // namespace Mon
