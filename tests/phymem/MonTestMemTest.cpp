// The memory self-tests: the pattern over guest RAM and the locking test,
// each ending the virtual machine with its verdict.
#include <gtest/gtest.h>

#include <cstring>

#include "Core/PhysMem/PhysicalMem.h"
#include "PhysMem.h"
#include "Tests/MonTestMem.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// A page whose backing changes between two mappings, as damaged memory
// would read.
u64 g_Flaky[2];
u32 g_FlakyCalls;
u64 FlakyPage(PhyMemRange*, u32, u64, u32) { return g_Flaky[g_FlakyCalls++ ? 1 : 0]; }

class MonTestMemT : public PhyMemFixture {};

TEST_F(MonTestMemT, WithoutItsSettingsNothingRuns)
{
    Start({});
    EXPECT_FALSE(TestHost::RunCatchingAbort([] { MonTestMemRun(); }).aborted);
    EXPECT_TRUE(worker_->LockRequests().empty());
}

TEST_F(MonTestMemT, IntactMemoryEndsTheCorruptionTestWith110_4)
{
    // The two reserved pages below the top of RAM have no memory to test.
    Start({.ramPages = 0x800, .platformFlags = 0x10, .settings = "kernel.test.mem_curruption=1"});
    EXPECT_EQ(TestHost::RunCatchingAbort([] { MonTestMemRun(); }).message, "PANIC@110.4");
    const u8* host = HostBytes(0x123);
    EXPECT_EQ(std::memcmp(host + 0x800, "\x00\x00\x20\x00", 4), 0) << "the host sees the pattern";
}

TEST_F(MonTestMemT, ADamagedPageIsNamed)
{
    Start({.ramPages = 0x800, .platformFlags = 0x10, .settings = "kernel.test.mem_curruption=1"});
    g_Flaky[0] = Plat::PhysMemAllocPage();
    g_Flaky[1] = Plat::PhysMemAllocPage();
    std::memset(Plat::PhysMemPtr(g_Flaky[1]), 0, PAGE_SIZE);
    g_FlakyCalls = 0;
    PhyMemCreateGuestPhyPagesRangeEx(0x7FE, 1, 60, PHY_NO_SWAP, nullptr, FlakyPage, nullptr, 0);
    EXPECT_EQ(TestHost::RunCatchingAbort([] { MonTestMemRun(); }).message, "PANIC@110.3(0x7fe,0x0,0x80000000)");
    Plat::PhysMemFreePage(g_Flaky[0]);
    Plat::PhysMemFreePage(g_Flaky[1]);
}

// RAM beyond 2.75 GB lies above 4 GB: the test covers only the low part.
TEST_F(MonTestMemT, TheCorruptionTestRefusesRamAboveTheHole)
{
    Start({.ramPages = 0xB0001, .settings = "kernel.test.mem_curruption=1"});
    EXPECT_EQ(TestHost::RunCatchingAbort([] { MonTestMemCorruption(); }).message, "PANIC@110.2");
}

TEST_F(MonTestMemT, TheLockingTestBringsEveryPageInAndGivesItBack)
{
    // A host that holds a quarter of the guest: the working set makes room.
    Start({.ramPages = 0x800, .extraPages = 0x100, .limit = 0x240, .settings = "kernel.test.mem_locking=2"});
    LogCapture cap;
    EXPECT_EQ(TestHost::RunCatchingAbort([] { MonTestMemRun(); }).message, "PANIC@110.1");
    for (const char* line : {"MonTestMem: MonTestMem_Init\n", "MonTestMem: Iteration 1\n", "MonTestMem: Iteration 0\n",
                             "MonTestMem: MonTestMem_Execute --> lock\n",
                             "MonTestMem: s_TestState.uLockedRegionCount=0\n",
                             "MonTestMem: s_TestState.uLockedRegionCount=2000\n",
                             "MonTestMem: MonTestMem_Execute --> unlock\n", "MonTestMem: MonTestMem_Deinit\n"})
        EXPECT_TRUE(cap.Contains(line)) << line;
    EXPECT_FALSE(cap.Contains("Lock Failed")) << "every region was locked";
    EXPECT_EQ(Header().iUsedGuest, 0) << "all given back";
    EXPECT_TRUE(worker_->HasStoredContents(0x8FF)) << "the last video page too";
}

} // namespace
