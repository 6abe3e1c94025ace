// Banner-framed hex dumps of memory into the log.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Dumps [begin, end), 16 bytes a line, at log level 0.
void DumpMemory(u64 begin, u64 end);

} // namespace Mon
