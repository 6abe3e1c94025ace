// The page pool: single 4 KB pages of monitor memory.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 DMM_POOL_GENERAL = 0;
constexpr u32 DMM_POOL_LOW4GB = 1;

// Makes every page of the pool free again. Returns 1.
u32 DmmInit();

// A page of pool 0 or 1, filled with 0xBC. An empty pool aborts.
void* DmmAllocPage(u32 pool);

} // namespace Mon
