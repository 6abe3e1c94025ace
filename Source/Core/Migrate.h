// Page migration: write protection of the guest pages whose host pages the
// host moves, and the bitmap that shows the host which were written since.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct PhyMemRange;

// A write reached a migration-tracked page: its bit goes. Returns the
// bitmap word's previous value.
u32 MigrateUnprotectPage(u32 page, PhyMemRange* range);
// A new range's swap span starts without protected pages.
void MigrateClearBitmapRange(u32 firstSwap, u32 count);
// The host's page-migration request (asynchronous event bit 21).
void MigratePages();

} // namespace Mon
