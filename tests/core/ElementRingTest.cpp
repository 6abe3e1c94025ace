/*
 * Exercises a ring of fixed-size elements shared by one producer and one consumer: its setup, its
 * limits when full or empty, and runs that wrap past the end of the slots. RingMemory holds the
 * header and the slots in one block, while WriteSpans and ReadSpans gather the two halves of a
 * split run into one value. Data passes either by copy, through Put and Get, or in place; after
 * writing in place the producer has to store the new write position itself before the consumer can
 * see the elements.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "AtomicOps.h"
#include "Core/HostLink/ElementRing.h"

namespace {

using Mon::ElementRing;

struct RingMemory {
    // The byte count is rounded up to whole 8-byte words, which also aligns the header. An element
    // size of 0 is counted as one byte, matching what ElementRingInit makes of it.
    RingMemory(uint32_t capacity, uint32_t elementSize)
        : words((sizeof(ElementRing) + size_t(capacity) * (elementSize ? elementSize : 1) + 7) / 8)
    {
        Mon::ElementRingInit(Ring(), capacity, elementSize);
    }
    ElementRing* Ring() { return reinterpret_cast<ElementRing*>(words.data()); }
    // The slots begin right behind the header. Indexing them as uint32_t fits only rings made with
    // 4-byte elements.
    uint32_t* Slots() { return reinterpret_cast<uint32_t*>(Ring() + 1); }
    std::vector<uint64_t> words;
};

std::vector<uint32_t> Sequence(uint32_t first, uint32_t n)
{
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

struct Spans {
    uint32_t total;
    void* first;
    uint32_t firstCount;
    void* second;
    uint32_t secondCount;
};

Spans WriteSpans(ElementRing* ring, uint32_t n)
{
    // The fields start out unset, so the ring call has to fill all four outputs, the second pair
    // included when the run does not wrap.
    Spans s;
    s.total = Mon::ElementRingWriteSpans(ring, n, &s.first, &s.firstCount, &s.second, &s.secondCount);
    return s;
}

Spans ReadSpans(ElementRing* ring, uint32_t n)
{
    Spans s;
    s.total = Mon::ElementRingReadSpans(ring, n, &s.first, &s.firstCount, &s.second, &s.secondCount);
    return s;
}

TEST(ElementRing, InitRoundsCapacityDownAndElementSizeUp)
{
    struct Case {
        // Capacities go down to a power of two, 100 to 64 and 0x80000001 to 0x80000000, while an
        // element size of 0 becomes 1.
        uint32_t capacity, elementSize, usedCapacity, usedElementSize;
    } cases[] = {{100, 8, 64, 8}, {64, 0, 64, 1}, {1, 3, 1, 3}, {0, 4, 0, 4}, {0x80000001, 1, 0x80000000, 1}};
    for (const Case& c : cases) {
        ElementRing ring;
        // The fill pattern exposes a field that ElementRingInit leaves unwritten, which zeroed
        // memory would hide.
        std::memset(&ring, 0xA5, sizeof ring);
        EXPECT_EQ(Mon::ElementRingInit(&ring, c.capacity, c.elementSize), c.usedCapacity);
        EXPECT_EQ(ring.uCapacity, c.usedCapacity);
        EXPECT_EQ(ring.uElementSize, c.usedElementSize);
        EXPECT_EQ(ring.uIndexMask, c.usedCapacity ? c.usedCapacity - 1 : 0);
        // For 0x80000000 the doubling wraps to 0 in 32 bits and the subtraction gives 0xFFFFFFFF,
        // still the right mask.
        EXPECT_EQ(ring.uPosMask, c.usedCapacity ? 2 * c.usedCapacity - 1 : 0);
        EXPECT_EQ(ring.uReadPos, 0u);
        EXPECT_EQ(ring.uWritePos, 0u);
    }
}

TEST(ElementRing, FullRingAcceptsNothingAndEmptyRingYieldsNothing)
{
    RingMemory m(8, 4);
    ElementRing* ring = m.Ring();
    std::vector<uint32_t> out(16);
    EXPECT_EQ(Mon::ElementRingGet(ring, out.data(), 1), 0u);
    // A put larger than the free room is cut short, not refused: 8 of the 12 elements go in.
    EXPECT_EQ(Mon::ElementRingPut(ring, Sequence(0, 12).data(), 12), 8u);
    EXPECT_EQ(Mon::ElementRingPut(ring, Sequence(0, 1).data(), 1), 0u);
    void* first;
    EXPECT_EQ(Mon::ElementRingWriteSpan(ring, 4, &first), 0u);
    EXPECT_EQ(Mon::ElementRingGet(ring, out.data(), 16), 8u);
    out.resize(8);
    EXPECT_EQ(out, Sequence(0, 8));
    EXPECT_EQ(Mon::ElementRingGet(ring, out.data(), 1), 0u);
    RingMemory none(0, 4);
    EXPECT_EQ(Mon::ElementRingPut(none.Ring(), out.data(), 1), 0u);
}

TEST(ElementRing, RunsWrapAtTheEndOfTheArea)
{
    RingMemory m(16, 4);
    ElementRing* ring = m.Ring();
    std::vector<uint32_t> out(16);
    Mon::ElementRingPut(ring, Sequence(0, 12).data(), 12);
    Mon::ElementRingGet(ring, out.data(), 12);   // the write slot is now 4 before the end

    // 4 elements at the end of the area, the other 6 from slot 0.
    auto expectSplit = [&](const Spans& s) {
        EXPECT_EQ(s.total, 10u);
        EXPECT_EQ(s.first, m.Slots() + 12);
        EXPECT_EQ(s.firstCount, 4u);
        EXPECT_EQ(s.second, m.Slots());
        EXPECT_EQ(s.secondCount, 6u);
    };
    expectSplit(WriteSpans(ring, 10));
    void* first;
    // Asking for spans does not move the write position, so the same room can be asked for again;
    // the single-span form stops at the end of the area.
    EXPECT_EQ(Mon::ElementRingWriteSpan(ring, 10, &first), 4u);
    Spans small = WriteSpans(ring, 3);
    EXPECT_EQ(small.total, 3u);
    EXPECT_EQ(small.second, nullptr);
    EXPECT_EQ(small.secondCount, 0u);

    EXPECT_EQ(Mon::ElementRingPut(ring, Sequence(100, 10).data(), 10), 10u);
    EXPECT_EQ(std::vector<uint32_t>(m.Slots() + 12, m.Slots() + 16), Sequence(100, 4));
    EXPECT_EQ(std::vector<uint32_t>(m.Slots(), m.Slots() + 6), Sequence(104, 6));

    expectSplit(ReadSpans(ring, 16));
    EXPECT_EQ(Mon::ElementRingReadSpan(ring, 16, &first), 4u);
    out.resize(10);
    EXPECT_EQ(Mon::ElementRingGet(ring, out.data(), 10), 10u);
    EXPECT_EQ(out, Sequence(100, 10));
}

TEST(ElementRing, PositionsRunOverTwiceTheCapacity)
{
    RingMemory m(4, 4);
    ElementRing* ring = m.Ring();
    // Eight rounds take the positions of a 4-slot ring through their full range: 4 after the
    // fourth round, 0 again after the eighth. Equal positions thus mean empty, and positions 4
    // apart mean full.
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t v = i, out = ~0u;
        EXPECT_EQ(Mon::ElementRingPut(ring, &v, 1), 1u);
        EXPECT_EQ(Mon::ElementRingGet(ring, &out, 1), 1u);
        EXPECT_EQ(out, i);
        EXPECT_EQ(ring->uWritePos, (i + 1) % 8);
        EXPECT_EQ(ring->uReadPos, (i + 1) % 8);
    }
}

// One producer fills spans in place, one consumer copies out: every element
// arrives once and in order.
TEST(ElementRing, ProducerAndConsumerOnTwoThreads)
{
    constexpr uint32_t kCount = 200000;
    RingMemory m(64, 4);
    ElementRing* ring = m.Ring();
    std::thread producer([&] {
        uint32_t next = 0;
        while (next < kCount) {
            Spans s = WriteSpans(ring, std::min(7u, kCount - next));
            for (uint32_t i = 0; i < s.firstCount; i++)
                static_cast<uint32_t*>(s.first)[i] = next++;
            for (uint32_t i = 0; i < s.secondCount; i++)
                static_cast<uint32_t*>(s.second)[i] = next++;
            // The position is stored after the slots are filled, since it is what hands them to
            // the consumer. The mask is 127 for 64 slots, so 125 + 7 gives 4.
            Mon::AtomicWrite32(&ring->uWritePos, (ring->uWritePos + s.total) & ring->uPosMask);
        }
    });
    uint32_t expected = 0;
    bool inOrder = true;
    while (expected < kCount) {
        uint32_t buf[13];
        uint32_t n = Mon::ElementRingGet(ring, buf, 13);
        // The count advances on a mismatch too, so the loop still ends after kCount elements.
        for (uint32_t i = 0; i < n; i++)
            inOrder &= buf[i] == expected++;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring->uReadPos, ring->uWritePos);
}

} // namespace
