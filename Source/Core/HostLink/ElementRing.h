// A single-producer, single-consumer ring of fixed-size elements shared
// between a device model and the host's device worker. The header is a
// host-shared format; the elements follow it.
#pragma once

#include "Core/HostLink/ElementRingState.h"

namespace Mon {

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
