// The page pool: single 4 KB pages of monitor memory, carved from the
// monitor buffers DYN_MON_MEMORY and DYN_MON_L4GB_MEMORY, which the layout
// places back to back.
#pragma once

#include "Core/Pool/DmmState.h"

namespace Mon {

extern DmmState DMM;

// Bytes of DYN_MON_MEMORY for the declarations.
u32 DmmGetSize();
// At open: 0 when the pool holds what the VCPU count needs, else -1 with a
// log line naming the least size.
i32 DmmCheckSize();
// Builds both pools from the locked buffers. 1, or 0 when a buffer is missing.
u32 DmmInit();
// A page of pool 0 or 1, filled with 0xBC. An empty pool aborts.
void* DmmAllocPage(u32 pool);
void DmmFreePage(void* page);
// The host physical page index of a pool page, after the page's checks.
u64 DmmCheckPage(void* page);

void DmmRegisterGcHandler(DmmGcHandler* handler, u32 atFront);
void DmmUnregisterGcHandler(DmmGcHandler* handler);
void DmmGarbageCollect(u64 argument);
void DmmBlockingGarbageCollector(u64 argument);

} // namespace Mon
