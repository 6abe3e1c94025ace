#include <gtest/gtest.h>

#include <cstring>

#include "Platform.h"

TEST(PhysMem, AliasesOfOnePageShowTheSameBytes)
{
    ASSERT_TRUE(Plat::PhysMemInit());
    uint64_t page = Plat::PhysMemAllocPage();
    ASSERT_NE(page, Plat::PHYS_NO_PAGE);
    auto* area = static_cast<uint8_t*>(Plat::ReserveLinear(2 * 4096, 4 << 20));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % (4 << 20), 0u);
    ASSERT_TRUE(Plat::PhysMemMapAt(area, page, true));
    ASSERT_TRUE(Plat::PhysMemMapAt(area + 4096, page, false));
    std::memcpy(area, "hello", 6);
    EXPECT_STREQ(reinterpret_cast<char*>(area + 4096), "hello");
    EXPECT_STREQ(static_cast<char*>(Plat::PhysMemPtr(page)), "hello");
    Plat::PhysMemUnmapAt(area, 2 * 4096);
    Plat::PhysMemFreePage(page);
    uint64_t again = Plat::PhysMemAllocContiguous(3);
    ASSERT_NE(again, Plat::PHYS_NO_PAGE);
    for (uint64_t p = again; p < again + 3; p++) {
        EXPECT_TRUE(Plat::PhysMemIsAllocated(p));
        EXPECT_EQ(*static_cast<uint8_t*>(Plat::PhysMemPtr(p)), 0) << "a freed page comes back zeroed";
        Plat::PhysMemFreePage(p);
    }
    Plat::ReleaseLinear(area, 2 * 4096);
}

// A list frees its pages with one hole per run of consecutive numbers: a
// page between two runs, or one the list names but nobody holds, keeps
// its bytes.
TEST(PhysMem, AFreedListZeroesItsRunsAndNothingBetweenThem)
{
    ASSERT_TRUE(Plat::PhysMemInit());
    const uint64_t first = Plat::PhysMemAllocContiguous(6);
    ASSERT_NE(first, Plat::PHYS_NO_PAGE);
    for (uint64_t i = 0; i < 6; i++)
        std::memset(Plat::PhysMemPtr(first + i), 0x5A, 4096);
    // Pages 0, 1 and 4, 5 of the six; page 2 is freed before and named
    // again (a page nobody holds), page 3 stays.
    Plat::PhysMemFreePage(first + 2);
    const uint64_t list[] = {first, first + 1, first + 2, first + 4, first + 5};
    Plat::PhysMemFreeList(list, 5);
    for (uint64_t i : {0, 1, 2, 4, 5}) {
        EXPECT_FALSE(Plat::PhysMemIsAllocated(first + i)) << i;
        EXPECT_EQ(*static_cast<uint8_t*>(Plat::PhysMemPtr(first + i)), 0) << i;
    }
    EXPECT_TRUE(Plat::PhysMemIsAllocated(first + 3));
    const auto* kept = static_cast<const uint8_t*>(Plat::PhysMemPtr(first + 3));
    EXPECT_EQ(kept[0], 0x5A);
    EXPECT_EQ(kept[4095], 0x5A);
    Plat::PhysMemFreePage(first + 3);
}
