// The types of Mmio.h: the claims of guest-physical ranges whose accesses
// the dispatcher hands to a device.
#pragma once

#include "MonTypes.h"
#include "SeqLock.h"

namespace Mon {

// The access sizes a claim takes, as a mask of the sizes themselves. A
// claim with none takes a piece of any length and alignment in one call.
enum MmioSizes : u8 {
    MMIO_SIZE_1 = 1,
    MMIO_SIZE_2 = 2,
    MMIO_SIZE_4 = 4,
    MMIO_SIZE_8 = 8,
    MMIO_SIZES_ANY = 0,
};

// How a claim's pages trap.
enum MmioClaimFlags : u8 {
    // Reads reach the memory behind the range and only writes reach the
    // claim (a ROM's write protection).
    MMIO_READS_MEMORY = 1,
};

// A device's access: size bytes at the guest-physical address, little-
// endian in data (a read stores them). size is one the claim declared,
// and the address is aligned to it, unless the claim takes any size.
using MmioHandler = void (*)(u64 address, u32 size, void* data, void* context);

// A device's claim of uSize bytes from uBase: its handlers (null: reads all
// ones, drops writes), their context, the sizes each takes, and the owner
// key (PhyHandlerOwner) under which its pages' handlers are registered, and
// its MmioClaimFlags.
struct MmioClaim {
    u64 uBase;
    u64 uSize;
    u8 uReadSizes;
    u8 uWriteSizes;
    u16 uKey;
    MmioHandler pfnRead;
    MmioHandler pfnWrite;
    void* pContext;
    u8 uFlags = 0;
};

// One claimed range, its owner a device row's name. A slot's generation
// moves with every claim and release, so that an access still running for
// a released claim finds it gone rather than its successor.
struct MmioClaimSlot {
    const char* pszOwner;      // null: free
    MmioClaim Claim;
    u32 uGeneration;
};
constexpr u32 MMIO_MAX_CLAIMS = 128;

struct MmioTable {
    MmioClaimSlot aSlots[MMIO_MAX_CLAIMS];
    SeqLock Seq;
};

} // namespace Mon
