// The types of ElementRing.h, by value in monitor state: the prototypes stay
// in ElementRing.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Positions run over twice the capacity and are stored masked, so that a
// full ring and an empty one are told apart. The producer writes only
// uWritePos, the consumer only uReadPos.
struct ElementRing {
    u32 uCapacity;            // elements; a power of two, or 0
    u32 uElementSize;         // bytes, at least 1
    volatile u32 uReadPos;
    volatile u32 uWritePos;
    u32 uIndexMask;           // capacity - 1
    u32 uPosMask;             // 2 x capacity - 1
};
MON_CHECK_OFFSET(ElementRing, uCapacity, 0);
MON_CHECK_OFFSET(ElementRing, uElementSize, 4);
MON_CHECK_OFFSET(ElementRing, uReadPos, 8);
MON_CHECK_OFFSET(ElementRing, uWritePos, 12);
MON_CHECK_OFFSET(ElementRing, uIndexMask, 16);
MON_CHECK_OFFSET(ElementRing, uPosMask, 20);
MON_CHECK_SIZE(ElementRing, 24);

} // namespace Mon
