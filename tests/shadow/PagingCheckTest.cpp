// The shadow paging consistency checks: off below "vm.assert" 2; on, a
// shadow entry whose guest entry changed behind the write tracking ends in
// the abort path, while accessed and dirty bits may change freely; an entry
// made twice at one index is caught.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Core/Paging/PagingDebug.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "shadow/ShadowFixture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

constexpr u64 P = 1, RW = 2, US = 4, A = 0x20, D = 0x40;
constexpr u64 L = 0x7F0000400000;

class PagingCheck : public ShadowFixture {
protected:
    void Start(u32 level)
    {
        StartShadow();
        MonState.Param.bVmAssert = level;
        pml4_ = NewGuestPage();
        data_ = NewGuestPage();
        pte_ = MapLong(pml4_, L, data_ | P | RW | US | A | D);
        EnterLongMode(pml4_);
        ASSERT_EQ(Access(L, 0), PF_RESULT_WAS_MAPPED);
    }
    // Changes the guest PTE behind the page handlers' back, as a stray
    // write through a mapping the monitor does not watch would.
    void PlantBehindTracking(u64 value)
    {
        u8* page = static_cast<u8*>(PhyPageCacheMapPage(u32(pte_ >> 12), 1));
        ASSERT_NE(page, nullptr);
        *reinterpret_cast<volatile u64*>(page + (pte_ & 0xFFF)) = value;
    }
    u64 pml4_ = 0, data_ = 0, pte_ = 0;
};

struct StaleCase {
    u32 level;
    u64 planted;       // XORed into the shadowed value
    bool caught;
};

class PagingCheckStale : public PagingCheck, public testing::WithParamInterface<StaleCase> {};

TEST_P(PagingCheckStale, AStaleEntryIsCaughtOnlyWithTheChecksOn)
{
    {
        const StaleCase& c = GetParam();
        Start(c.level);
        PlantBehindTracking((data_ | P | RW | US | A | D) ^ c.planted);
        auto r = TestHost::RunCatchingAbort([] { PagingFlushShadowRoot(nullptr, 0); });
        if (c.caught)
            EXPECT_EQ(r.message.rfind("PANIC@39.2(1,", 0), 0u) << r.message;
        else
            EXPECT_EQ(r.message, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PagingCheckStale,
                         testing::Values(StaleCase{0, 0x1000, false}, StaleCase{1, 0x1000, false},
                                         StaleCase{2, 0x1000, true},   // another frame
                                         StaleCase{2, RW, true},       // other rights
                                         StaleCase{2, A | D, false},   // the processor's own bits
                                         StaleCase{3, US, true}),
                         [](const testing::TestParamInfo<StaleCase>& i) {
                             char name[48];
                             snprintf(name, sizeof name, "Assert%uXor%llx", i.param.level,
                                      (unsigned long long)i.param.planted);
                             return std::string(name);
                         });

TEST_F(PagingCheck, ACheckedTreeWithTrackedWritesPasses)
{
    Start(PAGING_CHECK_LEVEL);
    WriteGuest(pte_, NewGuestPage() | P | RW | US | A | D, 8);
    auto r = TestHost::RunCatchingAbort([&] {
        PagingFlushShadowRoot(nullptr, 0);
        PagingCacheFlushCurrentRoot();
        ASSERT_EQ(Access(L, PF_ACCESS_WRITE), PF_RESULT_WAS_MAPPED);
        LoadCr3(pml4_);
    });
    EXPECT_EQ(r.message, "");
}

TEST_F(PagingCheck, AnEntryMadeTwiceAtOneIndexIsCaught)
{
    Start(PAGING_CHECK_LEVEL);
    Plat::MmuWalk w = ShadowWalk(L);
    ASSERT_TRUE(w.present);
    ShadowTable* root = Root();
    u32 index = u32((L >> 39) & 511);
    auto r = TestHost::RunCatchingAbort([&] { PagingCheckIndexFree(root, index); });
    char expected[40];
    snprintf(expected, sizeof expected, "PANIC@39.5 (0x%X, 0x%X", index, index);
    EXPECT_EQ(r.message, expected);
    auto free = TestHost::RunCatchingAbort([&] { PagingCheckIndexFree(root, index + 1); });
    EXPECT_EQ(free.message, "");
}

} // namespace
