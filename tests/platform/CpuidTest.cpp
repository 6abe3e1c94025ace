/*
 * Checks the CPUID answers that HwCpuid gives: those of the real processor, of an Intel or AMD
 * profile, and of single-leaf overrides laid over either. The tests pick a profile, add overrides
 * and read the result back through a small query helper, which also feeds the vendor and brand
 * strings. Profile and overrides are shared state that outlasts a query, so the fixture returns to
 * the real processor after every test. Choosing a profile drops the overrides, so an override has
 * to follow the profile it changes.
 */
#include <gtest/gtest.h>

#include <cpuid.h>
#include <cstring>
#include <string>

#include "Hw.h"
#include "Platform.h"

namespace {

struct Regs {
    // EAX, EBX, ECX, EDX in this order.
    uint32_t r[4];
};

Regs Query(uint32_t leaf, uint32_t subleaf = 0)
{
    Regs x;
    Mon::HwCpuid(leaf, subleaf, x.r);
    return x;
}

std::string Vendor()
{
    Regs x = Query(0);
    char v[13] = {};
    // The vendor string lies in EBX, EDX, ECX, not in register order. The 13th byte stays zero and
    // ends the string.
    std::memcpy(v, &x.r[1], 4);
    std::memcpy(v + 4, &x.r[3], 4);
    std::memcpy(v + 8, &x.r[2], 4);
    return v;
}

std::string Brand()
{
    char b[49] = {};
    for (uint32_t i = 0; i < 3; i++) {
        // Leaves 0x80000002 to 0x80000004 give 16 bytes each, in register order; the 49th byte of
        // the buffer ends the string even when all 48 are used.
        Regs x = Query(0x80000002 + i);
        std::memcpy(b + 16 * i, x.r, 16);
    }
    return b;
}

class Cpuid : public ::testing::Test {
protected:
    void TearDown() override { Plat::SetCpuidProfile(nullptr); }
};

TEST_F(Cpuid, WithoutProfileAnswersThisProcessor)
{
    for (uint32_t leaf : {0u, 1u, 7u, 0x80000000u, 0x80000008u}) {
        uint32_t r[4];
        __cpuid_count(leaf, 0, r[0], r[1], r[2], r[3]);
        Regs x = Query(leaf);
        // Leaf 1 EBX carries the APIC id of whichever processor runs us.
        if (leaf == 1) {
            x.r[1] &= 0x00FFFFFF;
            r[1] &= 0x00FFFFFF;
        }
        EXPECT_EQ(std::memcmp(x.r, r, sizeof(r)), 0) << std::hex << leaf;
    }
}

TEST_F(Cpuid, ProfilesIdentifyThemselves)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    EXPECT_EQ(Plat::GetCpuidProfile(), &Plat::kCpuidProfileIntel);
    EXPECT_EQ(Vendor(), "GenuineIntel");
    EXPECT_EQ(Brand(), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    EXPECT_EQ(Query(1).r[0], 0x000906EAu);
    EXPECT_TRUE(Query(1).r[2] & (1u << 5)) << "VMX";
    EXPECT_EQ(Query(1).r[3], 0xBFEBFBFFu);
    // The low byte is the physical address width, 0x27 = 39 bits, and the next one the linear
    // width, 0x30 = 48 bits.
    EXPECT_EQ(Query(0x80000008).r[0] & 0xFFFF, 0x3027u);

    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    EXPECT_EQ(Vendor(), "AuthenticAMD");
    EXPECT_EQ(Brand(), "AMD Ryzen 9 5900X 12-Core Processor");
    EXPECT_EQ(Query(1).r[0], 0x00A20F10u);
    EXPECT_EQ(Query(1).r[3], 0x178BFBFFu);
    EXPECT_TRUE(Query(0x80000001).r[2] & (1u << 2)) << "SVM";
    EXPECT_FALSE(Query(1).r[2] & (1u << 5)) << "no VMX";
    EXPECT_GE(Query(0x80000000).r[0], 0x8000000Au);
    EXPECT_NE(Query(0x8000000A).r[3] & 1u, 0u) << "nested paging";
}

TEST_F(Cpuid, MissingLeavesAndSubleavesAnswerZeros)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    // These leaves are not in the Intel profile; a query for them must not fall through to the
    // processor running the test.
    for (uint32_t leaf : {2u, 0xBu, 0x40000000u, 0x80000005u, 0x8000000Au}) {
        Regs x = Query(leaf);
        EXPECT_EQ(x.r[0] | x.r[1] | x.r[2] | x.r[3], 0u) << std::hex << leaf;
    }
    EXPECT_NE(Query(7, 0).r[1], 0u);
    EXPECT_EQ(Query(7, 1).r[1], 0u);
    // Leaf 0xD does use ECX: sub-leaf 2 gives the size of the AVX state, 256 bytes.
    EXPECT_EQ(Query(0xD, 2).r[0], 256u);
    // Leaves without sub-leaves ignore ECX.
    EXPECT_EQ(Query(1, 5).r[0], Query(1, 0).r[0]);
}

TEST_F(Cpuid, OverridesReplaceOneAnswerUntilTheNextProfile)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    // Taken before the overrides, to show that one for sub-leaf 1 leaves sub-leaf 0 alone.
    uint32_t ebx7 = Query(7, 0).r[1];

    Plat::OverrideCpuidLeaf({1, Plat::kCpuidAnySubleaf, 0x11, 0x22, 0x33, 0x44});
    Plat::OverrideCpuidLeaf({1, Plat::kCpuidAnySubleaf, 0x55, 0x66, 0x77, 0x88});   // replaces
    Plat::OverrideCpuidLeaf({7, 1, 1, 2, 3, 4});
    Regs x = Query(1);
    EXPECT_EQ(x.r[0], 0x55u);
    EXPECT_EQ(x.r[3], 0x88u);
    EXPECT_EQ(Query(7, 1).r[1], 2u);
    EXPECT_EQ(Query(7, 0).r[1], ebx7);
    EXPECT_EQ(Vendor(), "AuthenticAMD");

    // Choosing the same profile again is enough to drop the overrides.
    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    EXPECT_EQ(Query(1).r[0], 0x00A20F10u);
}

// The width is read once, but follows every profile and override.
TEST_F(Cpuid, PhysicalAddressWidthFollowsProfilesAndOverrides)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    EXPECT_EQ(Plat::CpuidPhysAddrBits(), 39u);
    Plat::OverrideCpuidLeaf({0x80000008, Plat::kCpuidAnySubleaf, 0x3028, 0, 0, 0});
    EXPECT_EQ(Plat::CpuidPhysAddrBits(), 40u);
    // The highest extended leaf is now below 0x80000008, so the width falls back to 36 although
    // the override giving 40 is still set.
    Plat::OverrideCpuidLeaf({0x80000000, Plat::kCpuidAnySubleaf, 0x80000001, 0, 0, 0});
    EXPECT_EQ(Plat::CpuidPhysAddrBits(), 36u) << "without leaf 0x80000008";
    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    EXPECT_EQ(Plat::CpuidPhysAddrBits(), 48u);
}

TEST_F(Cpuid, OverridesApplyOverTheRealProcessor)
{
    Plat::OverrideCpuidLeaf({0, Plat::kCpuidAnySubleaf, 0, 0, 0, 0});
    EXPECT_EQ(Query(0).r[0], 0u);
    // A null profile drops overrides too, even when no profile was active.
    Plat::SetCpuidProfile(nullptr);
    EXPECT_NE(Query(0).r[0], 0u);
}

} // namespace
