#include "Core/PagingDump.h"

namespace Mon {

// There are no guest or shadow tables to walk yet, and no zone map to name.
void PagingPrintLinearInfo(u64) {}
void PagingPrintShadowWalk(u64) {}
void MonVAPrint(u64) {}

} // namespace Mon
