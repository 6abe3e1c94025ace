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
