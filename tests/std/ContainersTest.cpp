/*
 * Exercises an index allocator, arrays that keep their count in a header, and a table of evenly
 * spaced addresses. The functions get just a pointer to the header, so the test structs place the
 * storage directly behind it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Std/Containers.h"

using namespace Mon;

namespace {

struct U64Array {
    CountedArray hdr;
    u64 items[6];
};

std::vector<u64> Items(const U64Array& a) { return {a.items, a.items + a.hdr.uCount}; }

TEST(Containers, IndexAllocatorStopsAtTheLimit)
{
    IndexAllocator a{};
    a.uLimit = 3;
    // Once the limit is reached the result stays 0xFFFFFFFF and uNext stops moving, so repeated
    // calls cannot wrap it.
    for (u32 want : {0u, 1u, 2u, 0xFFFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(IndexAllocNext(&a), want);
    EXPECT_EQ(a.uNext, 3u);
}

TEST(Containers, ArrayRemoveAtSwapsWithTheLast)
{
    U64Array a{};
    memset(a.hdr.abUser, 0x7E, sizeof a.hdr.abUser);
    a.hdr.uCount = 4;
    u64 init[] = {10, 20, 30, 40};
    memcpy(a.items, init, sizeof init);

    ArrayRemoveAt(&a.hdr, 1);
    EXPECT_EQ(Items(a), (std::vector<u64>{10, 40, 30}));
    // The removed value lands in the vacated last slot, outside the count.
    EXPECT_EQ(a.items[3], 20u);
    ArrayRemoveAt(&a.hdr, 3);      // beyond the count
    EXPECT_EQ(a.hdr.uCount, 3u);
    ArrayRemoveAt(&a.hdr, 2);      // the last one
    EXPECT_EQ(Items(a), (std::vector<u64>{10, 40}));
    for (u8 b : a.hdr.abUser)
        EXPECT_EQ(b, 0x7E);
}

TEST(Containers, PtrArrayRemoveTakesTheFirstMatch)
{
    int x = 0, y = 0, z = 0;
    U64Array a{};
    a.hdr.uCount = 4;
    u64 init[] = {(u64)&x, (u64)&y, (u64)&z, (u64)&y};
    memcpy(a.items, init, sizeof init);

    // One call drops one of the two &y entries and returns the new count.
    EXPECT_EQ(PtrArrayRemove(&a.hdr, &y), 3u);
    EXPECT_EQ(Items(a), (std::vector<u64>{(u64)&x, (u64)&y, (u64)&z}));
    EXPECT_EQ(PtrArrayRemove(&a.hdr, &a), 3u);   // absent
    EXPECT_EQ(PtrArrayRemove(&a.hdr, &x), 2u);
    EXPECT_EQ(Items(a), (std::vector<u64>{(u64)&z, (u64)&y}));
}

TEST(Containers, StridedArrayInit)
{
    struct {
        StridedArray hdr;
        u64 entries[4];
    } a;
    // The filler shows that uZero is really written and that entries[3], past the count, is left
    // alone.
    memset(&a, 0xCC, sizeof a);
    EXPECT_EQ(StridedArrayInit(&a.hdr, 0xFFFFFFFFF000ull, 0x800, 3), 3u);
    EXPECT_EQ(a.hdr.uBase, 0xFFFFFFFFF000ull);
    EXPECT_EQ(a.hdr.uCount, 3u);
    EXPECT_EQ(a.hdr.uZero, 0u);
    EXPECT_EQ(a.entries[0], 0xFFFFFFFFF000ull);
    // Two strides of 0x800 carry the base across 2^48 without being cut.
    EXPECT_EQ(a.entries[2], 0x1000000000000ull);
    EXPECT_EQ(a.entries[3], 0xCCCCCCCCCCCCCCCCull);
}

} // namespace
