// The provisional page pool.
#include <gtest/gtest.h>

#include <set>

#include "Std/Dmm.h"
#include "support/MonFormat.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

TEST(Dmm, HandsOutFilledPagesUntilTheAreaIsFull)
{
    DmmInit();
    std::set<void*> pages;
    TestHost::AbortResult r = TestHost::RunCatchingAbort([&] {
        for (;;) {
            u8* p = (u8*)DmmAllocPage(pages.size() % 2);
            ASSERT_EQ((uptr)p % PAGE_SIZE, 0u);
            for (u32 i = 0; i < PAGE_SIZE; i++)
                ASSERT_EQ(p[i], 0xBC) << i;
            p[0] = 0;
            pages.insert(p);
        }
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@106.7(%u)", (u32)(pages.size() % 2)));
    EXPECT_GE(pages.size(), 32u);
    DmmInit();
}

TEST(Dmm, RefusesAnUnknownPool)
{
    TestHost::AbortResult r = TestHost::RunCatchingAbort([] { DmmAllocPage(2); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@106.6(%u)", 2u));
}

} // namespace
