#include "Core/HostLink/ElementRing.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

namespace {

u8* ElementAt(ElementRing* ring, u32 slot) { return reinterpret_cast<u8*>(ring + 1) + (size_t)slot * ring->uElementSize; }

u32 Min(u32 a, u32 b) { return a < b ? a : b; }

// Splits total elements from the slot of position into the part before the
// end of the area and the part that continues at slot 0.
u32 Spans(ElementRing* ring, u32 position, u32 total, void** first, u32* firstCount, void** second, u32* secondCount)
{
    u32 slot = position & ring->uIndexMask;
    u32 head = Min(total, ring->uCapacity - slot);
    *first = ElementAt(ring, slot);
    *firstCount = head;
    *second = total > head ? ElementAt(ring, 0) : nullptr;
    *secondCount = total - head;
    return total;
}

} // namespace

// Each side reads the other's position atomically, before it touches the
// elements that position hands over.
u32 ElementRingFree(ElementRing* ring)
{
    return ring->uCapacity - ((ring->uWritePos - AtomicRead32(&ring->uReadPos)) & ring->uPosMask);
}

u32 ElementRingFilled(ElementRing* ring)
{
    return (AtomicRead32(&ring->uWritePos) - ring->uReadPos) & ring->uPosMask;
}

u32 ElementRingInit(ElementRing* ring, u32 capacity, u32 elementSize)
{
    capacity = capacity ? 1u << (31 - __builtin_clz(capacity)) : 0;
    ring->uCapacity = capacity;
    ring->uElementSize = elementSize ? elementSize : 1;
    ring->uReadPos = 0;
    ring->uWritePos = 0;
    ring->uIndexMask = capacity ? capacity - 1 : 0;
    ring->uPosMask = capacity ? 2 * capacity - 1 : 0;
    return capacity;
}

u32 ElementRingWriteSpans(ElementRing* ring, u32 n, void** first, u32* firstCount, void** second, u32* secondCount)
{
    return Spans(ring, ring->uWritePos, Min(n, ElementRingFree(ring)), first, firstCount, second, secondCount);
}

u32 ElementRingReadSpans(ElementRing* ring, u32 n, void** first, u32* firstCount, void** second, u32* secondCount)
{
    return Spans(ring, ring->uReadPos, Min(n, ElementRingFilled(ring)), first, firstCount, second, secondCount);
}

u32 ElementRingWriteSpan(ElementRing* ring, u32 n, void** first)
{
    void* second;
    u32 head, tail;
    ElementRingWriteSpans(ring, n, first, &head, &second, &tail);
    return head;
}

u32 ElementRingReadSpan(ElementRing* ring, u32 n, void** first)
{
    void* second;
    u32 head, tail;
    ElementRingReadSpans(ring, n, first, &head, &second, &tail);
    return head;
}

u32 ElementRingPut(ElementRing* ring, const void* elements, u32 n)
{
    void* span[2];
    u32 count[2];
    u32 total = ElementRingWriteSpans(ring, n, &span[0], &count[0], &span[1], &count[1]);
    const u8* src = static_cast<const u8*>(elements);
    memcpy(span[0], src, (size_t)count[0] * ring->uElementSize);
    if (count[1])
        memcpy(span[1], src + (size_t)count[0] * ring->uElementSize, (size_t)count[1] * ring->uElementSize);
    AtomicWrite32(&ring->uWritePos, (ring->uWritePos + total) & ring->uPosMask);
    return total;
}

u32 ElementRingGet(ElementRing* ring, void* out, u32 n)
{
    void* span[2];
    u32 count[2];
    u32 total = ElementRingReadSpans(ring, n, &span[0], &count[0], &span[1], &count[1]);
    u8* dst = static_cast<u8*>(out);
    memcpy(dst, span[0], (size_t)count[0] * ring->uElementSize);
    if (count[1])
        memcpy(dst + (size_t)count[0] * ring->uElementSize, span[1], (size_t)count[1] * ring->uElementSize);
    AtomicWrite32(&ring->uReadPos, (ring->uReadPos + total) & ring->uPosMask);
    return total;
}

} // namespace Mon
