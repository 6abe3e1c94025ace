// Banner-framed hex dumps of memory into the log.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Dumps [begin, end), 16 bytes a line, at log level 0.
void DumpMemory(u64 begin, u64 end);
// The same dump of count bytes already read from the address (guest
// memory, which the monitor cannot read in place).
void DumpBytes(u64 begin, const volatile u8* bytes, u32 count);

} // namespace Mon
