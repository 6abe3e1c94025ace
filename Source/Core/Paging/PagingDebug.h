// Self-checks of the shadow page cache, on when "vm.assert" is 2 or more:
// every shadow table of the current address space still mirrors its guest
// table, which is still write-watched, and no entry is made twice.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ShadowTable;

// The "vm.assert" level from which the checks run.
constexpr u32 PAGING_CHECK_LEVEL = 2;

void PagingCheckCurrentRoot();
void PagingCheckTable(ShadowTable* table);
void PagingCheckTableWatch(ShadowTable* table, u32 number);
// Before an entry is made at an index: none is filled there.
void PagingCheckIndexFree(ShadowTable* table, u32 index);

} // namespace Mon
