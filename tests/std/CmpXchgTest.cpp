#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "Std/Runtime.h"

namespace {

// One operand in the middle of a pattern-filled area, so that a wider or
// narrower access than asked for shows in the neighbours.
struct alignas(16) Area {
    uint8_t bytes[48];
};

constexpr size_t kAt = 16;

void FillPattern(void* p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++)
        ((uint8_t*)p)[i] = (uint8_t)(seed + 37 * i);
}

TEST(CmpXchg, ExchangesExactlyTheOperand)
{
    for (uint32_t size : { 1u, 2u, 4u, 8u, 16u }) {
        Area mem, want;
        uint8_t expected[16], newValue[16], expectedCopy[16];
        FillPattern(mem.bytes, sizeof mem.bytes, 1);
        FillPattern(newValue, sizeof newValue, 99);
        std::memcpy(expected, mem.bytes + kAt, 16);
        std::memcpy(expectedCopy, expected, 16);

        // Equal: exchanged.
        want = mem;
        std::memcpy(want.bytes + kAt, newValue, size);
        EXPECT_EQ(Mon::AtomicCmpXchgBySize(mem.bytes + kAt, newValue, size, expected), 1u) << size;
        EXPECT_EQ(std::memcmp(&mem, &want, sizeof mem), 0) << size;
        EXPECT_EQ(std::memcmp(expected, expectedCopy, 16), 0) << size;

        // Differs only in the operand's last byte: nothing changes, and the
        // expected value is not updated with what memory held.
        std::memcpy(mem.bytes + kAt, expected, size);
        mem.bytes[kAt + size - 1] ^= 0x80;
        want = mem;
        EXPECT_EQ(Mon::AtomicCmpXchgBySize(mem.bytes + kAt, newValue, size, expected), 0u) << size;
        EXPECT_EQ(std::memcmp(&mem, &want, sizeof mem), 0) << size;
        EXPECT_EQ(std::memcmp(expected, expectedCopy, 16), 0) << size;
    }
}

TEST(CmpXchg, OtherSizesChangeNothing)
{
    for (uint32_t size : { 0u, 3u, 5u, 32u }) {
        Area mem, want;
        FillPattern(mem.bytes, sizeof mem.bytes, 3);
        want = mem;
        uint8_t newValue[32] = {};
        EXPECT_EQ(Mon::AtomicCmpXchgBySize(mem.bytes + kAt, newValue, size, mem.bytes + kAt), 0u) << size;
        EXPECT_EQ(std::memcmp(&mem, &want, sizeof mem), 0) << size;
    }
}

TEST(CmpXchg, SixteenBytesAreOneAtomicUnit)
{
    // Both halves move together under contention; a torn exchange would let
    // them drift apart or lose increments.
    alignas(16) static uint64_t counter[2];
    counter[0] = 0;
    counter[1] = 1000;
    constexpr int kThreads = 4, kIncrements = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < kIncrements; i++) {
                for (;;) {
                    alignas(16) uint64_t seen[2], next[2];
                    seen[0] = __atomic_load_n(&counter[0], __ATOMIC_RELAXED);
                    seen[1] = seen[0] + 1000;
                    next[0] = seen[0] + 1;
                    next[1] = seen[1] + 1;
                    if (Mon::AtomicCmpXchgBySize(counter, next, 16, seen))
                        break;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter[0], 0u + kThreads * kIncrements);
    EXPECT_EQ(counter[1], 0u + kThreads * kIncrements + 1000);
}

} // namespace
