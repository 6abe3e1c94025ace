// A lock-free byte ring shared with the host: any number of monitor writers,
// one reader (usually the host). The header is a host-shared format.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Positions run over twice the size, so that a full ring (positions differ
// by the size) and an empty one (equal positions) are told apart. The data
// area of uSize bytes follows the header.
struct ByteRing {
    volatile u32 uReadPos;       // stored masked with uPosMask
    volatile u32 uCommittedPos;  // every byte before it is complete
    volatile u64 uReserve;       // low half: reserved write position; high half: writers in progress
    u32 uIndexMask;              // size - 1
    u32 uPosMask;                // 2 x size - 1
    u32 uSize;                   // a power of two, or 0
    u32 _rsv1C;
};
MON_CHECK_OFFSET(ByteRing, uReadPos, 0);
MON_CHECK_OFFSET(ByteRing, uCommittedPos, 4);
MON_CHECK_OFFSET(ByteRing, uReserve, 8);
MON_CHECK_OFFSET(ByteRing, uIndexMask, 16);
MON_CHECK_OFFSET(ByteRing, uPosMask, 20);
MON_CHECK_OFFSET(ByteRing, uSize, 24);
MON_CHECK_SIZE(ByteRing, 32);

inline u8* ByteRingData(ByteRing* ring) { return reinterpret_cast<u8*>(ring + 1); }

// Size rounded down to a power of two; returns the size used.
u32 ByteRingInit(ByteRing* ring, u32 size);
// All of data, or nothing (0) when it does not fit.
u32 ByteRingWrite(ByteRing* ring, const void* data, u32 length);
// Up to length committed bytes; returns the count read.
u32 ByteRingRead(ByteRing* ring, void* out, u32 length);
// Points *data at the next unread byte; returns the committed bytes that
// follow it without wrapping. Consumes nothing.
u32 ByteRingPeek(ByteRing* ring, u8** data);

} // namespace Mon
