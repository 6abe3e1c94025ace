// Host memory requests outside host calls: through the exchange area and
// the return to the host.
#include <gtest/gtest.h>

#include <vector>

#include "Core/HostLink/HostCall.h"
#include "Core/PhysMem/HostMem.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"

using namespace Mon;
using TestHost::MemoryHost;

namespace {

// Pairs a log capture with a simulated host that records the requests reaching it, so a test can
// compare what the monitor asked for with what it returned and logged.
class HostMemT : public ::testing::Test {
protected:
    // Interrupts start enabled, so a test can see both that a request turns them off and that they
    // are on again afterwards.
    void SetUp() override { HwIrqEnable(); }
    LogCapture cap_;
    MemoryHost host_;
};

TEST_F(HostMemT, PageIndicesComeInPackagesOf4096)
{
    // One page more than a package holds, the smallest count that forces a second request.
    std::vector<u64> pages(4097);
    ASSERT_EQ(HostGetMapPhyIdx(0xD5, 0x77, 4097, pages.data(), nullptr, 0, 0), 0);
    ASSERT_EQ(host_.Count(HOST_RET_GET_PHY_IDX), 2u);
    const auto& rq = host_.Requests();
    // The four words are the descriptor, the second argument, the offset of the package and its
    // page count. The second package starts at 4096 and carries the one remaining page.
    EXPECT_EQ((std::vector<u64>{rq[0].word, rq[0].word + 4}), (std::vector<u64>{0xD5, 0x77, 0, 4096}));
    EXPECT_EQ((std::vector<u64>{rq[1].word, rq[1].word + 4}), (std::vector<u64>{0xD5, 0x77, 4096, 1}));
    EXPECT_FALSE(rq[0].irqEnabled) << "requests leave with interrupts off";
    EXPECT_TRUE(HwIrqEnabled());
    // The indices on both sides of the package boundary show that the second answer is stored
    // behind the first and doesn't overwrite it.
    for (u64 k : {0u, 4095u, 4096u})
        EXPECT_EQ(pages[k], MemoryHost::PageNumber(0xD5, k)) << k;
    EXPECT_TRUE(cap_.Contains("Splitting GatherPhyPages request into 2 pckg\n"));

    host_.Clear();
    // A count of exactly 4096 must not produce an empty second package.
    ASSERT_EQ(HostGetMapPhyIdx(0xD5, 0, 4096, pages.data(), nullptr, 0, 0), 0);
    EXPECT_EQ(host_.Count(HOST_RET_GET_PHY_IDX), 1u);
}

TEST_F(HostMemT, PageIndicesMapIntoTheMonitorSpace)
{
    TestHost::MonitorArea area;
    // Without an array the pages map straight from the index buffer.
    ASSERT_EQ(HostGetMapPhyIdx(0xD6, 0, 3, nullptr, area.Mad(), 0x5000, MAD_MAP_WRITABLE), 0);
    // Three pages mapped at offset 0x5000 end at 0x8000, and the area's size grows to that end.
    EXPECT_EQ(area.Mad()->uSize, 0x8000u);
    for (u64 k = 0; k < 3; k++)
        EXPECT_EQ(*MadGetPte(area.Mad(), 0x5000 + k * PAGE_SIZE),
                  MemoryHost::PageNumber(0xD6, k) << 12 | MON_PTE_G | MON_PTE_RW | MON_PTE_P);

    // A page number beyond the entry's frame field is refused, not cut.
    host_.pageNumberBias = 1ull << 40;
    EXPECT_EQ(HostGetMapPhyIdx(0xD6, 0, 1, nullptr, area.Mad(), 0x9000, MAD_MAP_WRITABLE), -1);
    EXPECT_EQ(area.Mad()->uSize, 0x8000u) << "nothing mapped";
    EXPECT_TRUE(cap_.Contains(TestHost::MonFormat("[MAD] host page %#llx does not fit a page-table entry (MonitorMad)",
                                                  MemoryHost::PageNumber(0xD6, 0) + (1ull << 40))));
    EXPECT_TRUE(cap_.Contains(TestHost::MonFormat(
        "[GetPhyIdx] iter#%i failed: %llx, offs=0x%x, sz=0x%x (total_sz=0x%x, pckg_cnt=%u)", 0, 0xD6ull, 0u, 1u, 1u, 1u)));
}

TEST_F(HostMemT, RefusedLocksAreRetriedOnlyWhileTheHostIsOverItsLimit)
{
    PmmSharedHeader pmm{};
    // The global is pointed at a local header below, so the old pointer has to be back in place
    // before this function returns.
    void* saved = g_MonBufPtrs.pPhyMemMan;
    host_.refuseLocks = true;
    struct Case {
        const char* what;
        bool manager;
        i64 limit;
        u32 attempts;
    } cases[] = {
        {"no manager", false, 0, 1},
        {"under the limit", true, 1000, 1},
        {"over the limit", true, 100, HOST_LOCK_ATTEMPTS},
    };
    for (const Case& c : cases) {
        pmm.iLimit = c.limit;
        pmm.iUsedGuest = 60;
        pmm.iUsedVmm = 30;
        g_MonBufPtrs.pPhyMemMan = c.manager ? &pmm : nullptr;
        host_.Clear();
        LogCapture cap;
        // A non-zero start value shows that a failed lock clears the descriptor.
        u64 desc = 0xBAD;
        EXPECT_EQ(HostLockMem(0x7000000, 16, &desc), -1) << c.what;
        EXPECT_EQ(desc, 0u) << c.what;
        EXPECT_EQ(host_.Count(HOST_RET_LOCK_MEM), c.attempts) << c.what;
        EXPECT_EQ(host_.Requests()[0].word[1], 16u * PAGE_SIZE) << c.what;
        std::string failed = TestHost::MonFormat("[LockMem] failed %x (%I64x, %u, %I64x)\n", 0u, 0x7000000ull, 16u, 0ull);
        std::string text = cap.Text();
        size_t failures = 0, retries = 0;
        for (size_t at = 0; (at = text.find(failed, at)) != std::string::npos; at++)
            failures++;
        for (size_t at = 0; (at = text.find("[LockMem] One more try allocating 16\n", at)) != std::string::npos; at++)
            retries++;
        EXPECT_EQ(failures, c.attempts) << c.what;
        // The retry line is logged between attempts, so there is one fewer of them than failures,
        // and none when only one attempt is made.
        EXPECT_EQ(retries, c.attempts - 1) << c.what;
    }
    g_MonBufPtrs.pPhyMemMan = saved;
}

TEST_F(HostMemT, GatherLocksOnlyBuffersTheHostHasNotMadeResident)
{
    std::vector<u64> pages(2);
    u64 desc = 0;
    // A non-zero kernel address marks a resident buffer: no lock is taken, and the zero descriptor
    // tells the caller there is nothing to unlock.
    ASSERT_EQ(GatherPhyPages(0xFFFF800000001000, 0x7000000, 2, &desc, pages.data(), nullptr, 0, 0), 0);
    EXPECT_EQ(host_.Count(HOST_RET_LOCK_MEM), 0u);
    EXPECT_EQ(host_.Requests().at(0).word[0], 0xFFFF800000001000u) << "asks by kernel address";
    EXPECT_EQ(desc, 0u);

    host_.Clear();
    // Without a kernel address the user range is locked first, because the descriptor the lock
    // returns is what the page request names. The descriptor stays with the caller.
    ASSERT_EQ(GatherPhyPages(0, 0x7000000, 2, &desc, pages.data(), nullptr, 0, 0), 0);
    ASSERT_EQ(host_.Requests().size(), 2u);
    EXPECT_EQ(host_.Requests()[0].reason, HOST_RET_LOCK_MEM);
    EXPECT_NE(desc, 0u);
    EXPECT_EQ(host_.Requests()[1].word[0], desc) << "asks by descriptor";
    EXPECT_EQ(pages[1], MemoryHost::PageNumber(desc, 1));
}

TEST_F(HostMemT, AGatherWhosePagesCannotBeMappedUnlocksAgain)
{
    TestHost::MonitorArea area;
    // Lets the lock and the page request succeed and makes the mapping fail, the point at which a
    // lock is already held.
    host_.pageNumberBias = 1ull << 40;
    u64 desc = 0;
    EXPECT_EQ(GatherPhyPages(0, 0x7000000, 2, &desc, nullptr, area.Mad(), 0, MAD_MAP_WRITABLE), -1);
    ASSERT_EQ(host_.Count(HOST_RET_UNLOCK_MEM), 1u);
    // The lock is given back under its own descriptor, and the caller's copy is cleared so that it
    // can't be released twice.
    EXPECT_EQ(host_.Requests().back().word[0], host_.LastLockDesc());
    EXPECT_EQ(desc, 0u);
    EXPECT_TRUE(cap_.Contains("[GatherPhyPages] failed to get phy idx (ker=0, app=7000000, sz=2\n"));
}

TEST_F(HostMemT, UnlockOfNothingStaysInTheMonitor)
{
    // A zero descriptor counts as success and is only logged; no request goes to the host.
    EXPECT_EQ(HostUnlockMem(0), 0);
    EXPECT_TRUE(host_.Requests().empty());
    EXPECT_EQ(cap_.Text(), "[HostUnlockMem] Trying to free NULL mem\n");

    EXPECT_EQ(HostUnlockMem(0xD123), 0);
    ASSERT_EQ(host_.Count(HOST_RET_UNLOCK_MEM), 1u);
    EXPECT_EQ(host_.Requests()[0].word[0], 0xD123u);
}

TEST_F(HostMemT, AllocateAndFreeCarryTheHostsTwoValues)
{
    u64 first = 0, second = 0;
    ASSERT_EQ(HostAllocMem(0x3000, 0x89000, &first, &second), 0);
    const auto& alloc = host_.Requests().at(0);
    EXPECT_EQ(alloc.reason, HOST_RET_ALLOC_MEM);
    EXPECT_EQ(alloc.word[0], 0x3000u);
    EXPECT_EQ(alloc.word[1], 0x89000u);
    EXPECT_EQ(first, 0xA0000u);
    EXPECT_NE(second, 0u);

    // The host returned two values for the allocation, and both go back with the size and second
    // argument of the original request.
    ASSERT_EQ(HostFreeMem(0x3000, 0x89000, first, second), 0);
    const auto& freed = host_.Requests().at(1);
    EXPECT_EQ(freed.reason, HOST_RET_FREE_MEM);
    EXPECT_EQ((std::vector<u64>{freed.word, freed.word + 4}), (std::vector<u64>{0x3000, 0x89000, first, second}));
}

TEST_F(HostMemT, HostCallOnlyRequestsFailOutsideAHostCall)
{
    // The precondition of the test: the three calls below work only while a host call is in
    // progress. Outside one they return the status, compared as unsigned, and don't fall back to a
    // return to the host.
    ASSERT_FALSE(HpcIsActive());
    u64 a = 0, b = 0;
    EXPECT_EQ((u32)HostAllocContMem(0x3000, &a, &b), HPC_STATUS_BAD_COMMAND);
    EXPECT_EQ((u32)HostFreeContinMem(0x1000, 0x3000), HPC_STATUS_BAD_COMMAND);
    EXPECT_EQ((u32)MapPagesToMonHpcContext(1, 2, 3, 4), HPC_STATUS_BAD_COMMAND);
    EXPECT_TRUE(host_.Requests().empty());
}

} // namespace
