// The shadow page cache.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The per-VCPU paging DPCs, the paging statistics and the shadow page cache
// (monitor initialisation).
void PagingInit();

} // namespace Mon
