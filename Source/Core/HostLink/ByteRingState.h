// The types of ByteRing.h, by value in monitor state: the prototypes stay
// in ByteRing.h, so that a change to them rebuilds only their users.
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

} // namespace Mon
