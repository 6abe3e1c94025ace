// A single-producer, single-consumer ring of fixed-size elements shared
// between a device model and the host's device worker. The header is a
// host-shared format; the elements follow it.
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

// Capacity rounded down to a power of two; returns the capacity used.
u32 ElementRingInit(ElementRing* ring, u32 capacity, u32 elementSize);
// Copy up to n elements in or out; return the count moved.
u32 ElementRingPut(ElementRing* ring, const void* elements, u32 n);
u32 ElementRingGet(ElementRing* ring, void* out, u32 n);
// Elements the producer may still put, and those the consumer may take.
u32 ElementRingFree(ElementRing* ring);
u32 ElementRingFilled(ElementRing* ring);

// In-place access: up to n elements as one or two contiguous spans (the
// second starts at slot 0, or is null with count 0). The caller fills or
// drains them, then publishes with AtomicWrite32: the position it owns
// becomes (position + total) & uPosMask.
u32 ElementRingWriteSpans(ElementRing* ring, u32 n, void** first, u32* firstCount, void** second, u32* secondCount);
u32 ElementRingReadSpans(ElementRing* ring, u32 n, void** first, u32* firstCount, void** second, u32* secondCount);
// The first span only: up to n elements before the end of the area.
u32 ElementRingWriteSpan(ElementRing* ring, u32 n, void** first);
u32 ElementRingReadSpan(ElementRing* ring, u32 n, void** first);

} // namespace Mon
