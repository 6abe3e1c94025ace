// Diagnostic dumps of shadow paging.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Logs where a guest linear address leads through the guest and shadow tables.
void PagingPrintLinearInfo(u64 linear);
// Logs the shadow page walk of a linear address for both roots.
void PagingPrintShadowWalk(u64 linear);
// Logs which monitor zone a monitor linear address belongs to and its PTE.
void MonVAPrint(u64 linear);

} // namespace Mon
