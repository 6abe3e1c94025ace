// The per-VCPU page cache: windows of monitor pages into which guest pages
// are mapped on demand.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Sets up every VCPU's page cache (first start).
void PhyPageCacheInit();

// Pages of the PHY_PAGE_CACHE_MEM window shared by all VCPUs.
u32 PhyPageCacheWindowPages();

} // namespace Mon
