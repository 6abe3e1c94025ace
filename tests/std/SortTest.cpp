/*
 * Checks the heap sort over an array of pointers by comparing its order with std::sort, for counts
 * from 0 to 1000 and with many or few duplicates. It also makes sure that the pointers are merely
 * rearranged, none lost or doubled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Std/Runtime.h"

namespace {

// The sort passes the array's elements themselves, which point at the ints, and not the addresses
// of elements as qsort does. Comparing instead of subtracting avoids overflow.
int CompareInts(const void* a, const void* b)
{
    int x = *(const int*)a, y = *(const int*)b;
    return x > y ? 1 : x < y ? -1 : 0;
}

TEST(Sort, HeapSortPtrsAgreesWithStdSort)
{
    std::mt19937 rng(7);
    for (uint32_t count : { 0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 16u, 31u, 100u, 257u, 1000u }) {
        for (int range : { 3, 1000000 }) {   // many duplicates, then few
            std::vector<int> values(count);
            for (int& v : values)
                v = (int)(rng() % range);
            // The items point into values, so that vector must not be resized from here on.
            std::vector<void*> items;
            for (int& v : values)
                items.push_back(&v);

            Mon::HeapSortPtrs(items.data(), count, CompareInts);

            std::vector<int> sorted;
            for (void* p : items)
                sorted.push_back(*(int*)p);
            std::vector<int> want = values;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(sorted, want) << "count=" << count;
            // Still a permutation of the same pointers.
            std::vector<void*> original;
            for (int& v : values)
                original.push_back(&v);
            // Equal values may end up in either order, so both pointer sets are put in address
            // order before they are compared.
            std::sort(items.begin(), items.end());
            EXPECT_EQ(items, original);
        }
    }
    // Already sorted and reversed inputs.
    std::vector<int> values(64);
    std::vector<void*> items(64);
    for (int i = 0; i < 64; i++)
        values[i] = 63 - i, items[i] = &values[i];
    Mon::HeapSortPtrs(items.data(), 64, CompareInts);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(*(int*)items[i], i);
    // The array is in order after the first call, so this call covers sorted input.
    Mon::HeapSortPtrs(items.data(), 64, CompareInts);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(*(int*)items[i], i);
}

} // namespace
