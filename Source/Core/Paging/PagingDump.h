// The per-VCPU scratch window through which any host page can be looked
// at, and the diagnostic dumps of shadow paging.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ShadowTable;

// Maps the host page at the VCPU's scratch address (until its next call on
// that VCPU) and returns the address.
u64 PagingMapTempPage(u64 hostPage);
// A monitor page-table entry as text; null when it does not fit.
char* PagingFormatEntry(u64 entry, char* buffer, u32 size);
// Logs the monitor page-table walk of an address in the current root.
void PagingPrintShadowWalk(u64 linear);
void PagingPrintShadowWalkLong(u64 linear);
void PagingPrintShadowWalkPae(u64 linear);
// Logs where a guest linear address leads in guest physical memory.
void PagingPrintLinearInfo(u64 linear);
u32 PagingTranslateRootContext(u64 linear, u32 view, u32 level, ShadowTable* root);

} // namespace Mon
