// Monitor buffers: host memory known by type and index, each with a
// registry entry that records where the monitor and the host reach it.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum MonBufType : u32 {
    MON_ABORT_BUFFER = 102,
    RING_LOG_BUFF_STATE = 518,
};

// Host-shared registry entry.
struct MonBufEntry {
    u32 uType;              // MonBufType
    i16 iPart;              // 0, or previous part + 1 for a part added by extension
    u16 uIndex;
    i32 iRefCount;
    u32 uFlags;
    u32 uSize;              // bytes of this part
    u32 uReserve;           // bytes the buffer may grow to from this part's start; 0 when fixed
    u64 uPhyPagesAddr;      // monitor address of the u64 host page-index array, or 0
    u64 uMonAddr;           // 0 until laid out or given by the host
    u64 uHostKernelAddr;
    u64 uHostAppAddr;
    u64 uLockDesc;          // 0 when the monitor did not lock the pages
};
MON_CHECK_OFFSET(MonBufEntry, uType, 0);
MON_CHECK_OFFSET(MonBufEntry, iPart, 4);
MON_CHECK_OFFSET(MonBufEntry, uIndex, 6);
MON_CHECK_OFFSET(MonBufEntry, iRefCount, 8);
MON_CHECK_OFFSET(MonBufEntry, uFlags, 12);
MON_CHECK_OFFSET(MonBufEntry, uSize, 16);
MON_CHECK_OFFSET(MonBufEntry, uReserve, 20);
MON_CHECK_OFFSET(MonBufEntry, uPhyPagesAddr, 24);
MON_CHECK_OFFSET(MonBufEntry, uMonAddr, 32);
MON_CHECK_OFFSET(MonBufEntry, uHostKernelAddr, 40);
MON_CHECK_OFFSET(MonBufEntry, uHostAppAddr, 48);
MON_CHECK_OFFSET(MonBufEntry, uLockDesc, 56);
MON_CHECK_SIZE(MonBufEntry, 64);

// Provisional until the registry lives in host-shared memory: records a
// buffer whose monitor address is already known (a null address forgets
// it). Returns 0, or -1 when the table is full.
i32 MonBufProvide(u32 type, u32 index, void* address, u32 size);

const char* MonBufTypeName(u32 type);
void* MonBufGetAddr(u32 type, u32 index);
u32 MonBufGetSize(u32 type, u32 index);
void* MonBufAllocRetry(u32 type, u32 index);

} // namespace Mon
