// The working set: gives present guest pages back to the host when host
// memory runs short.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Gives up to count pages back; returns the pages given back.
i32 WsFree(i32 count, u32 recovering);
// Gives a batch of pages back after the host refused memory.
void WsFreeBatch();

} // namespace Mon
