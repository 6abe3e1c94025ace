/*
 * Checks the monitor's own memory routines against the C library, and MemSkipByte against the
 * processor's scan instruction. Random buffers are compared whole, so a byte written outside the
 * requested range shows up as well as a wrong one inside it. A small assembly shim runs a routine
 * with chosen flags and records the flags it returns with. The random generators have fixed seeds,
 * so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Std/Runtime.h"

// Calls fn(s, value, n) with RFLAGS set to flagsIn and stores RFLAGS as the
// call left them.
extern "C" void* CallWithFlags(const void* s, uint64_t value, uint64_t n, uint64_t flagsIn, uint64_t* flagsOut,
                               void* (*fn)(const void*, Mon::u8, Mon::u64));
// The first three arguments stay in the registers where fn expects its own. The flagsOut pointer
// moves to rbx, which a callee must preserve, and saving rbx also brings the stack to the 16-byte
// alignment a call needs. The flags are stored right after the call, before anything can change
// them. The closing cld is needed because the calling convention wants the direction flag clear on
// return. The result of fn stays in rax.
asm(R"(
    .text
    .p2align 4
CallWithFlags:
    pushq %rbx
    movq %r8, %rbx
    pushq %rcx
    popfq
    call *%r9
    pushfq
    popq (%rbx)
    cld
    popq %rbx
    ret
)");

namespace {

// Sizes and offsets that reach every split of 4-byte units and tail bytes.
constexpr size_t kArea = 80;
// Bytes in front of the target, so that a write before its start is caught. At the largest offset
// and size the target ends at 8 + 3 + 40 = 51, which leaves 29 bytes behind it.
constexpr size_t kGuard = 8;

std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = (uint8_t)rng();
    return v;
}

TEST(Memory, SetAndCopyTouchExactlyTheirBytes)
{
    std::mt19937_64 rng(1);
    for (size_t off = 0; off < 4; off++) {
        for (size_t n = 0; n <= 40; n++) {
            std::vector<uint8_t> buf = RandomBytes(rng, kArea), want = buf;
            // The value has bits above the low byte, and just 0xA5 may be stored.
            EXPECT_EQ(Mon::memset(&buf[kGuard + off], 0x1A5, n), &buf[kGuard + off]);
            std::memset(&want[kGuard + off], 0xA5, n);
            EXPECT_EQ(buf, want) << "memset off=" << off << " n=" << n;

            std::vector<uint8_t> src = RandomBytes(rng, kArea);
            EXPECT_EQ(Mon::memcpy(&buf[kGuard + off], &src[3], n), &buf[kGuard + off]);
            std::memcpy(&want[kGuard + off], &src[3], n);
            EXPECT_EQ(buf, want) << "memcpy off=" << off << " n=" << n;
        }
    }
}

TEST(Memory, MemmoveHandlesOverlapInBothDirections)
{
    std::mt19937_64 rng(2);
    // A negative distance puts the target below the source, where copying upwards is right; a
    // positive one needs copying downwards. Distances shorter than a 4-byte unit are the hard
    // cases. All accesses stay between 11 and 62.
    for (int distance = -9; distance <= 9; distance++) {
        for (size_t n = 0; n <= 33; n++) {
            std::vector<uint8_t> buf = RandomBytes(rng, kArea), want = buf;
            size_t src = 20, dst = (size_t)(20 + distance);
            EXPECT_EQ(Mon::memmove(&buf[dst], &buf[src], n), &buf[dst]);
            std::memmove(&want[dst], &want[src], n);
            EXPECT_EQ(buf, want) << "distance=" << distance << " n=" << n;
        }
    }
}

TEST(Memory, MemcmpFindsTheFirstDifferenceAtAnyPosition)
{
    std::mt19937_64 rng(3);
    for (size_t n = 1; n <= 20; n++) {
        for (size_t at = 0; at < n; at++) {
            std::vector<uint8_t> a = RandomBytes(rng, n), b = a;
            EXPECT_EQ(Mon::memcmp(a.data(), b.data(), n), 0);
            // Adding 1 to 255 modulo 256 can never give the old value back, so the bytes are sure
            // to differ.
            b[at] = (uint8_t)(a[at] + 1 + rng() % 255);
            if (at + 1 < n)
                b[n - 1] ^= 0x80;   // a later difference must not count
            EXPECT_EQ(Mon::memcmp(a.data(), b.data(), n), (int8_t)(a[at] - b[at])) << n << "/" << at;
            // The bytes ahead of the change are equal, so a compare that stops just before it must
            // give 0.
            EXPECT_EQ(Mon::memcmp(a.data(), b.data(), at), 0);
        }
    }
}

// What this machine's REPE SCASB leaves behind, with the routine's rule for
// the result applied: RDI when RCX says bytes remain.
void* NativeRepeScasb(const void* s, uint8_t value, uint64_t n)
{
    const void* di = s;
    // The count is cut to 32 bits like the routine's own. With a count of 0 the instruction reads
    // nothing, and the result is null.
    uint64_t cx = (uint32_t)n;
    asm volatile("cld; repe scasb" : "+D"(di), "+c"(cx) : "a"(value) : "cc", "memory");
    return cx ? (void*)di : nullptr;
}

TEST(Memory, MemSkipByteMatchesTheProcessorsScan)
{
    const uint8_t bytes[] = { 7, 7, 9, 1 };
    EXPECT_EQ(Mon::MemSkipByte(bytes, 7, 3), nullptr);
    // The scan stops after reading the 9 at index 2 and so points at index 3, one past the
    // difference. With n = 3 the same 9 is the last byte, the count reaches 0 and the result is
    // null although a difference was found.
    EXPECT_EQ(Mon::MemSkipByte(bytes, 7, 4), bytes + 3);
    EXPECT_EQ(Mon::MemSkipByte(bytes, 7, 0), nullptr);
    EXPECT_EQ(Mon::MemSkipByte(bytes, 7, 2), nullptr);
    EXPECT_EQ(Mon::MemSkipByte(bytes, 9, 4), bytes + 1);
    EXPECT_EQ(Mon::MemSkipByte(bytes, 7, (1ull << 32) | 4), bytes + 3);   // n is 32 bits

    std::mt19937_64 rng(4);
    std::vector<uint8_t> buf(600);
    for (int round = 0; round < 3000; round++) {
        // Most rounds stay below 24 bytes, where the edge cases are; each seventh may use up to
        // 599.
        size_t n = round % 7 == 0 ? rng() % buf.size() : rng() % 24;
        uint8_t value = (uint8_t)rng();
        std::fill(buf.begin(), buf.end(), value);
        switch (rng() % 4) {
        case 0:   // all equal
            break;
        case 1:   // only the last byte differs
            if (n)
                buf[n - 1] ^= 1 + rng() % 255;
            break;
        default:  // one or more differing bytes anywhere
            for (int k = 1 + rng() % 3; k > 0 && n; k--)
                buf[rng() % n] = (uint8_t)rng();
            break;
        }
        EXPECT_EQ(Mon::MemSkipByte(buf.data(), value, n), NativeRepeScasb(buf.data(), value, n)) << "n=" << n;
    }
}

TEST(Memory, MemSkipBytePreservesTheFlags)
{
    const uint64_t arith = 0x8D5;   // OF SF ZF AF PF CF
    const uint64_t df = 0x400;
    const uint8_t bytes[] = { 5, 5, 6, 5, 5 };
    const uint64_t flagSets[] = { 0, arith, arith | df, df, 0x41 /* ZF CF */, 0x880 /* OF SF */ };
    for (uint64_t flags : flagSets) {
        for (uint64_t n : { 0, 2, 3, 5 }) {
            uint64_t out = 0;
            // Bit 1 of RFLAGS always reads as one, hence the added 2. With the direction flag set
            // on entry the scan must still run upwards, and the flag must be set again on return.
            void* r = CallWithFlags(bytes, 5, n, flags | 2, &out, Mon::MemSkipByte);
            EXPECT_EQ(r, n == 5 ? bytes + 3 : nullptr) << std::hex << flags << " n=" << n;
            EXPECT_EQ(out & (arith | df), flags) << std::hex << flags << " n=" << n;
        }
    }
}

} // namespace
