// The guest-processor tests' memory: 64 contiguous zeroed pages of the
// stand-in's physical memory, freed after each test. Every such fixture
// takes the same number, so that the next one finds the same low pages
// free again.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform.h"

class GuestPagesTest : public ::testing::Test {
protected:
    using u8 = Plat::u8;
    using u64 = Plat::u64;

    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        base_ = Plat::PhysMemAllocContiguous(kPages, true);
        ASSERT_NE(base_, Plat::PHYS_NO_PAGE);
        base_ <<= 12;
        std::memset(Ptr(base_), 0, kPages * 0x1000);
    }
    void TearDown() override
    {
        for (u64 i = 0; i < kPages; i++)
            Plat::PhysMemFreePage((base_ >> 12) + i);
    }

    static constexpr u64 kPages = 64;
    u64 Pa(u64 offset) const { return base_ + offset; }
    u8* Ptr(u64 pa) { return static_cast<u8*>(Plat::PhysMemPtr(0)) + pa; }
    void Put(u64 pa, const std::vector<u8>& bytes) { std::memcpy(Ptr(pa), bytes.data(), bytes.size()); }
    void Put64(u64 pa, u64 v) { std::memcpy(Ptr(pa), &v, sizeof v); }
    template <class T>
    T Get(u64 pa)
    {
        T v;
        std::memcpy(&v, Ptr(pa), sizeof v);
        return v;
    }

    u64 base_ = 0;
};
