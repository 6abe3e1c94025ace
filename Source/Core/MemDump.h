// Memory dumps for diagnostics.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Hex-dumps the guest linear range [begin, end] to the log.
void DumpMemory(u64 begin, u64 end);

} // namespace Mon
