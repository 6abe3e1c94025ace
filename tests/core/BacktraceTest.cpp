// Monitor backtraces: the walk over the unwind tables and the text area the
// reports print from.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Diag/Backtrace.h"
#include "Core/LowLevel.h"

using namespace Mon;

namespace {

struct Walk {
    u64 frames[MON_BACKTRACE_FRAMES];
    u32 count = 0;
};

// The bounds of this thread's stack, where the walk may read.
void ThreadStack(u64* lo, u64* hi)
{
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void* base;
    size_t size;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    *lo = (u64)(uintptr_t)base;
    *hi = *lo + size;
}

__attribute__((noinline)) void Innermost(Walk* w, u32 max)
{
    u64 regs[3];
    MonUnwindCapture(regs);
    u64 lo, hi;
    ThreadStack(&lo, &hi);
    MonUnwindWalk({regs[0], regs[1], regs[2]}, lo, hi, 0, w->frames, max, &w->count);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void Middle(Walk* w, u32 max)
{
    Innermost(w, max);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void Outer(Walk* w, u32 max)
{
    Middle(w, max);
    asm volatile("" ::: "memory");
}

bool Inside(u64 address, void (*fn)(Walk*, u32)) { return address - (u64)(uintptr_t)fn < 0x400; }

TEST(Backtrace, TheWalkFollowsTheCallersThroughTheUnwindTables)
{
    Walk w;
    Outer(&w, MON_BACKTRACE_FRAMES);
    ASSERT_GE(w.count, 3u);
    EXPECT_TRUE(Inside(w.frames[0], Innermost));
    EXPECT_TRUE(Inside(w.frames[1], Middle));
    EXPECT_TRUE(Inside(w.frames[2], Outer));

    Walk two;
    Outer(&two, 2);
    EXPECT_EQ(two.count, 2u) << "never more than the maximum";
}

TEST(Backtrace, AWalkStopsAtTheStackBoundsAndAtTheLimit)
{
    u64 regs[3];
    MonUnwindCapture(regs);
    u64 frames[4];
    u32 n = 0;
    // A stack that ends just above the current position: the first return
    // slot lies outside it.
    MonUnwindWalk({regs[0], regs[1], regs[2]}, regs[1], regs[1] + 8, 0, frames, 4, &n);
    EXPECT_EQ(n, 1u);
    n = 0;
    MonUnwindWalk({regs[0], regs[1], regs[2]}, 0, ~0ull, regs[1], frames, 4, &n);
    EXPECT_EQ(n, 1u) << "a slot at or above the limit ends the segment";
    EXPECT_FALSE(MonCodeAddress(0x10));
    EXPECT_TRUE(MonCodeAddress((u64)(uintptr_t)&MonBacktraceCollect));
}

TEST(Backtrace, TheTextAreaKeepsRoomForALongestLine)
{
    for (u32 left : {513u, 514u}) {
        std::vector<char> area(2048, 'x');
        MonBacktraceWriter w;
        MonBacktraceWriterInit(&w, area.data(), (u32)area.size());
        w.pCursor = w.pBase + w.uSize - left;
        const std::string line(511, 'a');
        MonBacktraceWriterPrintf(&w, "%s", line.c_str());
        EXPECT_EQ(w.pCursor, w.pBase + w.uSize - left + (left == 514 ? 512 : 0)) << left << " bytes left";
    }
    char area[1024];
    MonBacktraceWriter w;
    MonBacktraceWriterInit(&w, area, sizeof area);
    MonBacktraceWriterPrintf(&w, "one");
    MonBacktraceWriterPrintf(&w, "%s", "");
    MonBacktraceWriterPrintf(&w, "two");
    EXPECT_STREQ(area, "one");
    EXPECT_STREQ(area + 4, "two") << "an empty line leaves the cursor";
}

TEST(Backtrace, TrapBoundariesAreMarkedAndRestored)
{
    const u64 code = (u64)(uintptr_t)&MonBacktraceCollect;
    EXPECT_FALSE(MonBacktraceIsBoundary(code));
    EXPECT_TRUE(MonBacktraceIsBoundary(code ^ (1ull << 63)));
    EXPECT_EQ(MonBacktraceRestore(code ^ (1ull << 63)), code);
}

} // namespace
