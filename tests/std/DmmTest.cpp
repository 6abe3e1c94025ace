/*
 * Tests the page allocator and its two pools, one for general pages and one for pages below 4 GB:
 * sizing, fill patterns, abort messages and garbage collection. The tests work on the global DMM
 * and MonState, so the fixture installs a new page pool before each of its tests. An allocation
 * that finds its pool short queues a collector, which runs when the test processes the DPC queues
 * by hand. Misuse ends in an abort, which the tests catch in order to compare its message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Core/HostLink/Dpc.h"
#include "Core/Diag/Log.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Pool/Dmm.h"
#include "Hw.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// The collectors run as DPCs of VCPU 0, the test's thread.
class DmmT : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Later counts rest on this default pool: 64 general pages and 288 low ones, 352 in all.
        TestHost::InstallPagePool();
        MonStateShare[0].uVcpuMpState = VCPU_MP_STARTED;
        MonState.SmpData.uVcpuCount = 1;
        DpcInitQueues();
    }
    // An abort leaves with interrupts off.
    void TearDown() override { HwIrqEnable(); }

    static void RunDpcs()
    {
        // The order matters: the collector in the first queue may hand over to the blocking one,
        // which then still runs in the same call.
        DpcProcessQueue();
        DpcProcessBlocking();
    }

    // As fixture members these are constructed before SetUp changes the globals and destroyed
    // after TearDown.
    Saved<MonSmpData> smp_{MonState.SmpData};
    Saved<MonParamData> param_{MonState.Param};
    Saved<u32> mpState_{MonStateShare[0].uVcpuMpState};
    Saved<PerfCounterSet> perf_{g_PerfCounters};
};

TEST(DmmSize, FollowsTheSettingTheVcpusAndTheGuestMemory)
{
    Saved<MonSmpData> smp(MonState.SmpData);
    Saved<MonParamData> param(MonState.Param);
    Saved<SystemFlagsStore> flags(g_SystemFlags);
    // The table terms without guest memory (x = 100 MB): 204800 + 400 + 1 + 1, and x >> 21.
    constexpr u32 terms = 204800 + 400 + 1 + 1 + 50;
    // Without a setting, the nested rows start from the larger of 4 MB and 96 pages per VCPU: 16
    // VCPUs give 16 * 96 * 4096 = 6 MB. The rows without nested paging start from 53 MB. Hot plug
    // adds a flat 2.5 MB in place of the table terms, and 55 MB (0x3700000) caps the result. The
    // 4096 MB setting equals 2^32 bytes, which would wrap to 0 in 32 bits, yet the cap is
    // expected.
    struct Case {
        const char* settings;
        u32 vcpus, nested, hotPlug, guestPages;
        u32 size;
    } cases[] = {
        {"kernel.dmm_size_mb=100", 4, 1, 0, 0, 0x3700000},
        {"kernel.dmm_size_mb=50", 4, 1, 0, 0, 50u << 20},
        {"kernel.dmm_size_mb=4096", 1, 0, 0, 0, 0x3700000},
        {"", 4, 1, 0, 0, 0x400000 + terms},
        {"", 4, 1, 1, 0, 0x400000 + 0x280000},
        {"", 16, 1, 1, 0, 16 * 96 * 4096 + 0x280000},
        {"", 1, 0, 1, 0, 0x3700000},   // 53 MB + 2.5 MB: capped
        {"", 1, 0, 0, 0, 0x3500000 + terms},
        // 64 GB of guest memory: x = 1124 MB, whose terms pass the cap.
        {"", 1, 0, 0, 0x1000000, 0x3700000},
    };
    for (const Case& c : cases) {
        SystemFlagsSet(c.settings, (u32)std::strlen(c.settings));
        MonState.SmpData.uVcpuCount = c.vcpus;
        MonState.Param.bNestedPagingAllowed = c.nested;
        MonState.Param.uMemHotPlug = c.hotPlug;
        MonState.Param.uGuestMemTotalPages = c.guestPages;
        LogCapture cap;
        EXPECT_EQ(DmmGetSize(), c.size) << c.settings << " vcpus " << c.vcpus << " guest " << c.guestPages;
        if (*c.settings) {
            EXPECT_TRUE(cap.Contains("Dmm size by parameter= "));
        } else {
            EXPECT_TRUE(cap.Contains("DMM size = "));
        }
    }
}

TEST_F(DmmT, GeneralPagesBelowFourGigabytesTopUpTheLowPool)
{
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_LOW4GB], DMM_L4GB_PAGES);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], 64u);

    // All 100 pages from 0xFFF00 lie below page 0x100000, the 4 GB line, but 64 of them join the
    // low pool: 288 + 64 = 352, which leaves 100 - 64 = 36.
    TestHost::InstallPagePool(100, 0xFFF00);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_LOW4GB], 352u);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], 36u);
    EXPECT_EQ(DMM.uTotalPages, 388u);
    // The pages that joined are the first 64 general ones.
    for (u32 j = 0; j < 100; j++)
        EXPECT_EQ(DMM.pDescTable[j].iPool, j < 64 ? 1 : 0) << j;
}

TEST_F(DmmT, PagesArriveFilledAndGoBackRefilled)
{
    u8* p = (u8*)DmmAllocPage(DMM_POOL_GENERAL);
    u8* q = (u8*)DmmAllocPage(DMM_POOL_LOW4GB);
    EXPECT_EQ((uptr)p % PAGE_SIZE, 0u);
    EXPECT_TRUE(TestHost::FilledWith(p, DMM_ALLOC_FILL, PAGE_SIZE));
    EXPECT_TRUE(TestHost::FilledWith(q, DMM_ALLOC_FILL, PAGE_SIZE));
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], 63u);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_LOW4GB], DMM_L4GB_PAGES - 1);

    // Clearing the page first proves that the free pattern found later was written by DmmFreePage.
    std::memset(p, 0, PAGE_SIZE);
    // The check returns the physical page number, which for general pages follows from the
    // position in the pool. For the low page, a number under 0x100000 means an address below 4 GB.
    EXPECT_EQ(DmmCheckPage(p), TestHost::POOL_GENERAL_PAGE_BASE + (p - (u8*)DMM.uPoolStart) / PAGE_SIZE);
    EXPECT_LT(DmmCheckPage(q), 0x100000u);
    DmmFreePage(p);
    DmmFreePage(q);
    EXPECT_TRUE(TestHost::FilledWith(p, DMM_FREE_FILL, PAGE_SIZE));
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], 64u);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_LOW4GB], DMM_L4GB_PAGES);
    EXPECT_EQ(DmmAllocPage(DMM_POOL_GENERAL), p) << "the last page freed is the next one handed out";
}

TEST_F(DmmT, AWriteAfterFreeAbortsAtTheNextAllocation)
{
    u8* p = (u8*)DmmAllocPage(DMM_POOL_GENERAL);
    DmmFreePage(p);
    p[100] = 0x42;
    LogCapture cap;
    // The page freed last is handed out next, so this allocation inspects p and finds the changed
    // byte.
    auto r = TestHost::RunCatchingAbort([] { DmmAllocPage(DMM_POOL_GENERAL); });
    ASSERT_TRUE(r.aborted);
    // The arguments are the page, the address of the damaged byte and the value found there.
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@106.112(%p, %p, %x)", p, p + 100, 0x42u));
    // The dump covers 32 bytes either side of the damage.
    EXPECT_TRUE(cap.Contains(TestHost::MonFormat("uLinAddrBeg=0x%p, uLinAddrEnd=0x%p byte_count=0x%08x", p + 68,
                                                 p + 132, 64u)));
    EXPECT_TRUE(cap.Contains(TestHost::MonFormat("%p: 42 bb bb", p + 100)));
}

TEST_F(DmmT, APageFreedTwiceIsCaughtWhenHandedOutTheSecondTime)
{
    u8* p = (u8*)DmmAllocPage(DMM_POOL_GENERAL);
    DmmFreePage(p);
    // The descriptor is still valid, so the second release passes and p is queued twice, giving a
    // count of 65 for 64 pages.
    DmmFreePage(p);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], 65u) << "both releases pass their checks";
    u8* first = (u8*)DmmAllocPage(DMM_POOL_GENERAL);
    ASSERT_EQ(first, p);
    // Breaks the free pattern at offset 0, so the second hand-out of p reports the page and the
    // damaged byte at the same address.
    first[0] = 1;   // the first holder uses it
    LogCapture cap;
    auto r = TestHost::RunCatchingAbort([] { DmmAllocPage(DMM_POOL_GENERAL); });
    ASSERT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@106.112(%p, %p, %x)", p, p, 1u));
}

TEST_F(DmmT, MisuseAborts)
{
    u8* p = (u8*)DmmAllocPage(DMM_POOL_GENERAL);
    u8 outside[1];
    auto poolStart = (void*)DMM.uPoolStart, poolEnd = (void*)DMM.uPoolEnd;
    // Descriptors are indexed by the page's position in the pool, so this is the one DmmFreePage
    // and DmmCheckPage consult for p.
    DmmPageDesc& d = DMM.pDescTable[(p - (u8*)DMM.uPoolStart) / PAGE_SIZE];
    DmmPageDesc good = d;
    // In the 106.10 and 106.100 messages the first number tells the operation: 4 for freeing, 19
    // for checking. The pool's end is exclusive, so checking poolEnd itself aborts. A descriptor
    // is refused for an unknown pool, for page 0 or 0xFFFFFFFF, and for a page above 4 GB that
    // claims pool 1.
    struct Case {
        const char* what;
        std::function<void()> fn;
        std::string message;
    } cases[] = {
        {"pool 2", [] { DmmAllocPage(2); }, TestHost::MonFormat("PANIC@106.6(%u)", 2u)},
        {"free outside", [&] { DmmFreePage(outside); },
         TestHost::MonFormat("PANIC@106.10(%u,0x%p,0x%p,0x%p)", 4u, outside, poolStart, poolEnd)},
        {"check outside", [&] { DmmCheckPage(poolEnd); },
         TestHost::MonFormat("PANIC@106.10(%u,0x%p,0x%p,0x%p)", 19u, poolEnd, poolStart, poolEnd)},
        {"bad pool", [&] { d.iPool = 3; DmmFreePage(p); },
         TestHost::MonFormat("PANIC@106.100(%u,0x%x,0x%x)", 4u, 3u, (u32)good.uPhysPage)},
        {"page 0", [&] { d.uPhysPage = 0; DmmFreePage(p); }, TestHost::MonFormat("PANIC@106.100(%u,0x%x,0x%x)", 4u, 0u, 0u)},
        {"page -1", [&] { d.uPhysPage = 0xFFFFFFFF; DmmCheckPage(p); },
         TestHost::MonFormat("PANIC@106.100(%u,0x%x,0x%x)", 19u, 0u, 0xFFFFFFFFu)},
        {"high page in pool 1", [&] { d.iPool = 1; DmmFreePage(p); },
         TestHost::MonFormat("PANIC@106.100(%u,0x%x,0x%x)", 4u, 1u, (u32)good.uPhysPage)},
    };
    for (const Case& c : cases) {
        // Some cases damage the descriptor, so each one starts from the good copy; otherwise an
        // earlier change could decide the message.
        d = good;
        auto r = TestHost::RunCatchingAbort(c.fn);
        EXPECT_TRUE(r.aborted) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
    // The last case leaves pool 1 in the shared table.
    d = good;
}

TEST_F(DmmT, AnEmptyLowPoolAbortsWhateverTheGeneralPoolHolds)
{
    LogCapture cap;
    // The loop has no exit of its own; the abort on the empty pool ends it.
    auto r = TestHost::RunCatchingAbort([] {
        for (;;)
            DmmAllocPage(DMM_POOL_LOW4GB);
    });
    ASSERT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@106.7(%u)", 1u));
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], 64u);
    EXPECT_TRUE(cap.Contains("Dmm: pages total=352, free_gp=64, free_l4gb=0\n"));
    EXPECT_TRUE(cap.Contains("Dmm List of free pages of attr 1. head=0000000000000000, cnt=0\n"));
    EXPECT_FALSE(cap.Contains("actual pages length")) << "the lists match their counts";
    // The pages taken were not kept, so they cannot be freed one by one; a new pool restores the
    // counts.
    TestHost::InstallPagePool();
}

// A collector handler that gives back one held page per call.
struct PageGiver {
    // This is the node that gets linked into the DMM's list, so a giver must stay at its address
    // while registered.
    DmmGcHandler handler{};
    std::vector<void*>* pages;
    u32 calls = 0;
    static void Run(u64 argument)
    {
        // Handlers receive a plain u64, in which the test passes the giver's own address.
        auto* self = reinterpret_cast<PageGiver*>(argument);
        self->calls++;
        // With no page left to give, the call is counted but frees nothing, which lets a test
        // drive the collector into its fallback.
        if (!self->pages->empty()) {
            DmmFreePage(self->pages->back());
            self->pages->pop_back();
        }
    }
};

TEST_F(DmmT, LowWaterRunsTheHandlersUntilThePoolHasEnough)
{
    // Low water and enough levels of the below-4-GB pool by VCPU count.
    struct Case {
        u32 vcpus, lowWater, enough;
    } cases[] = {{4, 4, 19}, {16, 16, 32}};
    for (const Case& c : cases) {
        TestHost::InstallPagePool(4096);
        MonState.SmpData.uVcpuCount = c.vcpus;
        std::vector<void*> held;
        // Sized up front because the list links point into the elements; growing the vector would
        // move them. Forty givers are more than the 17 or 18 pages a collection needs.
        std::vector<PageGiver> givers(40);
        for (PageGiver& g : givers) {
            g.handler = {&PageGiver::Run, (u64)(uptr)&g, {}};
            g.pages = &held;
            DmmRegisterGcHandler(&g.handler, 0);
        }
        LogCapture cap;
        u32 allocated = 0;
        while (givers[0].calls == 0) {
            held.push_back(DmmAllocPage(DMM_POOL_LOW4GB));
            allocated++;
            // Running the queues after each allocation stops the loop at the very allocation that
            // queued the collector.
            RunDpcs();
        }
        // The allocation that found lowWater - 1 free pages queued the collector.
        EXPECT_EQ(allocated, DMM_L4GB_PAGES - c.lowWater + 2) << c.vcpus;
        // With 4 VCPUs the 286th allocation finds 3 free pages, one below the low water of 4, and
        // leaves 2. Reaching 19 then takes 17 calls at one page each. With 16 VCPUs it is 32 - 14
        // = 18.
        u32 called = 0;
        for (const PageGiver& g : givers)
            called += g.calls;
        EXPECT_EQ(DMM.uFreeCount[DMM_POOL_LOW4GB], c.enough) << c.vcpus;
        EXPECT_EQ(called, c.enough - (c.lowWater - 2)) << c.vcpus;
        EXPECT_FALSE(cap.Contains("[DmmBlockingGarbageCollector]"));
        // The givers die at the end of this round, and the list must not keep links into them.
        for (PageGiver& g : givers)
            DmmUnregisterGcHandler(&g.handler);
    }
}

TEST_F(DmmT, HandlersThatFreeNothingEndInTheBlockingCollector)
{
    MonState.SmpData.uVcpuCount = 4;
    std::vector<void*> none;
    PageGiver front, back;
    front.pages = back.pages = &none;
    front.handler = {&PageGiver::Run, (u64)(uptr)&front, {}};
    back.handler = {&PageGiver::Run, (u64)(uptr)&back, {}};
    DmmRegisterGcHandler(&back.handler, 0);
    // The argument 1 puts front ahead of back, although back was registered earlier.
    DmmRegisterGcHandler(&front.handler, 1);
    EXPECT_EQ(DMM.GcHandlers.pNext, &front.handler.Link);
    EXPECT_EQ(DMM.GcHandlers.pPrev, &back.handler.Link);

    PerfCounter soft{}, hard{};
    // These point at locals, so they must not stay in the global set after the test; perf_ covers
    // that.
    g_PerfCounters.pDmmGcSoft = &soft;
    g_PerfCounters.pDmmGcHard = &hard;

    LogCapture cap;
    cap.State()->iLevel = 1;
    LogUpdateLevel();
    // 352 pages in all: the general pool's low water is (15 * 352 - 1920) / 100 = 33.
    u32 allocated = 0;
    while (front.calls == 0) {
        DmmAllocPage(DMM_POOL_GENERAL);
        allocated++;
        // The allocating path itself runs no handler.
        EXPECT_EQ(front.calls, 0u);
        // Just the ordinary queue is processed here, so the blocking collector stays queued until
        // the log has been checked for its absence.
        DpcProcessQueue();
    }
    EXPECT_EQ(allocated, 33u) << "the allocation that found 32 free pages";
    // One fruitless pass calls both handlers once before the collector gives up on them.
    EXPECT_EQ(front.calls, 1u);
    EXPECT_EQ(back.calls, 1u);
    EXPECT_FALSE(cap.Contains("[DmmBlockingGarbageCollector]")) << "it waits for the blocking queue";
    DpcProcessBlocking();
    EXPECT_TRUE(cap.Contains("sec. [DmmBlockingGarbageCollector]\n"));
    EXPECT_TRUE(cap.Contains("sec. GC after reclaim LA is still hungry\n"));
    // One pass of the ordinary collector counts as soft, one of the blocking collector as hard.
    EXPECT_EQ(soft.uValue, 1u);
    EXPECT_EQ(hard.uValue, 1u);

    DmmUnregisterGcHandler(&front.handler);
    // Removal overwrites the links with these two fixed values, and a repeated unregister then
    // leaves the list as it is, with back still in it.
    EXPECT_EQ((u64)(uptr)front.handler.Link.pNext, 0x112233u);
    EXPECT_EQ((u64)(uptr)front.handler.Link.pPrev, 0x445566u);
    DmmUnregisterGcHandler(&front.handler);   // no longer listed: nothing happens
    // Nothing was freed, so the pool is still below its low water and one allocation queues the
    // collector again. That calls back a second time, while front stays at 1.
    DmmAllocPage(DMM_POOL_GENERAL);
    RunDpcs();
    EXPECT_EQ(front.calls, 1u);
    EXPECT_EQ(back.calls, 2u);
    DmmUnregisterGcHandler(&back.handler);
    EXPECT_TRUE(ListIsEmpty(&DMM.GcHandlers));
    // The log level is global too, and a change is followed by LogUpdateLevel here as above.
    cap.State()->iLevel = 0;
    LogUpdateLevel();
}

} // namespace
