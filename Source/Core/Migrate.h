// Page migration: the host moves the host pages behind guest memory. It
// lists the swap pages in MIGRATE_PAGES_MEMORY; the monitor write-protects
// every guest mapping of them and sets their bits in MIGRATE_BITMAP_MEMORY,
// and any later write clears the bit, so the host sees which listed pages
// were written since.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct PhyMemRange;

constexpr u32 MIGRATE_LIST_ENTRIES = 512;
constexpr u32 MIGRATE_LIST_END = 0xFFFFFFFF;

// The host's request (asynchronous event).
void MigratePages();
// Reverse-map callback: protects one guest page of the swap index *user.
// Returns the bitmap word's previous value.
u32 MigrateProtectPageCb(PhyMemRange* range, u32 page, void* user);
// A write reached a migration-tracked page: its bit goes. Returns the
// bitmap word's previous value.
u32 MigrateUnprotectPage(u32 page, PhyMemRange* range);
// A new range's swap span starts without protected pages.
void MigrateClearBitmapRange(u32 firstSwap, u32 count);

} // namespace Mon
