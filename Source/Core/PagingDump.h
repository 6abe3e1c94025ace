// Diagnostic dumps of shadow paging.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Logs where a guest linear address leads through the guest and shadow tables.
void PagingPrintLinearInfo(u64 linear);

} // namespace Mon
