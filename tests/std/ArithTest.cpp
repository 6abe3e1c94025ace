/*
 * Checks the 64-bit multiply, divide and TSC-modulo helpers against arithmetic done by the
 * compiler. Random operands lean towards edge values and come from fixed seeds, so a failing pair
 * turns up again on the next run. Literal cases after the loops cover inputs where the compiler's
 * own operators are undefined or a random hit is unlikely.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "Platform.h"
#include "Std/Runtime.h"

namespace {

using u128 = unsigned __int128;

// Random operands biased towards the edges: small values, all-ones and
// values of every bit length.
uint64_t Operand(std::mt19937_64& rng)
{
    switch (rng() % 6) {
    case 0:
        return rng() % 4;
    case 1:
        return ~0ull - rng() % 4;
    case 2:
        return rng() >> (rng() % 64);
    default:
        return rng();
    }
}

TEST(Arith, WideMultiplyAndDivideMatchExact128BitArithmetic)
{
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200000; i++) {
        uint64_t a = Operand(rng), b = Operand(rng);
        u128 product = (u128)a * b;
        ASSERT_EQ(Mon::MulHigh64(a, b), (uint64_t)(product >> 64)) << a << " * " << b;

        // Keep the quotient below 2^64: the divisor must exceed the high half.
        uint64_t high = (uint64_t)(product >> 64);
        uint64_t c = Operand(rng);
        if (c <= high) {
            // Keeps the modulus below from being zero. A high half of 2^64 - 2 leaves a modulus of
            // 1 and gives c = ~0.
            if (high == ~0ull)
                continue;
            c = high + 1 + rng() % (~0ull - high);
        }
        ASSERT_EQ(Mon::MulDiv64(a, b, c), (uint64_t)(product / c)) << a << " * " << b << " / " << c;
        ASSERT_EQ(Mon::Div128By64((uint64_t)product, high, c), (uint64_t)(product / c));
    }
    EXPECT_EQ(Mon::Div128By64(~0ull, ~0ull - 1, ~0ull), ~0ull);
    EXPECT_EQ(Mon::Div128By64(0, 1000000, 3000000000ull), (uint64_t)(((u128)1000000 << 64) / 3000000000ull));
    EXPECT_EQ(Mon::MulDiv64(~0ull, ~0ull, ~0ull), ~0ull);
}

TEST(Arith, ShiftAndSubtractDivision)
{
    std::mt19937_64 rng(6);
    for (int i = 0; i < 20000; i++) {
        uint64_t a = Operand(rng), b = Operand(rng);
        ASSERT_EQ(Mon::UDiv64(a, b), b ? a / b : 0) << a << " / " << b;
        int64_t sa = (int64_t)a, sb = (int64_t)b;
        // This quotient overflows in C++, so there is no reference value to compare with; a
        // literal below covers it.
        if (sa == INT64_MIN && sb == -1)
            continue;
        ASSERT_EQ(Mon::SDiv64(sa, sb), sb ? sa / sb : 0) << sa << " / " << sb;
    }
    EXPECT_EQ(Mon::SDiv64(-7, 2), -3);
    EXPECT_EQ(Mon::SDiv64(7, -2), -3);
    EXPECT_EQ(Mon::SDiv64(-7, -2), 3);
    EXPECT_EQ(Mon::SDiv64(INT64_MIN, -1), INT64_MIN);   // the magnitude wraps
    EXPECT_EQ(Mon::SDiv64(INT64_MIN, 0), 0);
    EXPECT_EQ(Mon::UDiv64(~0ull, (1ull << 63) + 1), 1u);
}

TEST(Arith, RandIsTheTscModuloN)
{
    // Just the low 32 bits count: taken whole, the value modulo 0xFFFFFFFF would be 1000003 +
    // 0xABCD.
    Plat::TscSetVirtual(0xABCD00000000ull + 1000003);
    EXPECT_EQ(Mon::rand(1000), 3u);
    EXPECT_EQ(Mon::rand(0), 0u);
    EXPECT_EQ(Mon::rand(1), 0u);
    EXPECT_EQ(Mon::rand(0xFFFFFFFF), 1000003u);
    // The virtual TSC is global and would otherwise stay set for later tests.
    Plat::TscUseReal();
    EXPECT_EQ(Mon::ReturnZero(), 0u);
}

} // namespace
