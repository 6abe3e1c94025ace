#include "Core/MemDump.h"

namespace Mon {

// Guest memory cannot be read yet, so there is nothing to dump.
void DumpMemory(u64, u64) {}

} // namespace Mon
