// The types of IoPorts.h, by value in monitor state: the prototypes stay
// in IoPorts.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/IoPortCalls.h"
#include "SeqLock.h"

namespace Mon {

// One port: read and write handlers with the contexts given back to them.
struct IoPortEntry {
    IoPortHandler pfnRead;
    void* pReadContext;
    IoPortHandler pfnWrite;
    void* pWriteContext;
};
MON_CHECK_SIZE(IoPortEntry, 32);

constexpr u32 IOPORT_PAGE_SHIFT = 7;
constexpr u32 IOPORT_PAGE_PORTS = 1u << IOPORT_PAGE_SHIFT;     // entries in one pool page
constexpr u32 IOPORT_PAGES = 0x10000 >> IOPORT_PAGE_SHIFT;
static_assert(IOPORT_PAGE_PORTS * sizeof(IoPortEntry) == PAGE_SIZE);

// The access sizes a claim takes, as a mask of the sizes themselves.
enum IoPortSizes : u8 {
    IOPORT_SIZE_1 = 1,
    IOPORT_SIZE_2 = 2,
    IOPORT_SIZE_4 = 4,
    IOPORT_SIZES_ALL = 7,
};

// A device's claim of count ports from first, as constant data: its
// handlers (null: the default one), their context, and the sizes each
// takes. The dispatch splits or joins an access of another size, so that
// a handler only ever sees the sizes it declared.
struct IoPortClaim {
    u16 uFirst;
    u16 uCount;
    u8 uReadSizes;
    u8 uWriteSizes;
    u16 uFlags;                 // IOPORT_BLOCK_TRANSFER
    IoPortHandler pfnRead;
    IoPortHandler pfnWrite;
    void* pContext;
};

// A claimed range of ports and its owner, a device row's name.
struct IoPortOwnedRange {
    const char* pszOwner;
    u16 uFirst;
    u16 uLast;                  // inclusive
};
constexpr u32 IOPORT_MAX_OWNED_RANGES = 256;

// The sizes of a claimed port, one byte a port: the read sizes in the low
// nibble, the write sizes in the high one; 0 takes every size (a handler
// installed without a claim). Pages of 4096 ports from the pool, dropped
// by a table reset as the port pages are.
constexpr u32 IOPORT_SIZE_PAGE_SHIFT = 12;
constexpr u32 IOPORT_SIZE_PAGES = 0x10000 >> IOPORT_SIZE_PAGE_SHIFT;
static_assert((1u << IOPORT_SIZE_PAGE_SHIFT) == PAGE_SIZE);

// A null page stands for 128 ports with the default handlers. Pages come
// from the pool and are never returned. The block-transfer bits say which
// handlers take a whole string at once (bit n of word n / 64: port n).
// Registrations move the sequence, so that a lookup racing them never pairs
// one registration's handler with another's context.
struct IoPortTable {
    IoPortEntry* apPages[IOPORT_PAGES];
    u64 auBlockRead[0x10000 / 64];
    u64 auBlockWrite[0x10000 / 64];
    u8* apSizePages[IOPORT_SIZE_PAGES];
    // The claims' ranges, for the refusal of an overlapping one; changed by
    // start-up and the devices' reconfiguration, which serialise themselves.
    IoPortOwnedRange aOwned[IOPORT_MAX_OWNED_RANGES];
    u32 uOwnedCount;
    SeqLock Seq;
};

// Registration flag: the handler takes a string of elements in one call.
constexpr u32 IOPORT_BLOCK_TRANSFER = 0x1;

extern IoPortTable g_IoPortTable;

} // namespace Mon
