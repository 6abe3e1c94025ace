// The memory manager's start and the preloads: all guest RAM in 1 MB units
// while guest memory is locked, the pages of the working-set bitmap when
// the host asks for them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/InterVcpuSignalState.h"

using namespace Mon;

namespace {

class PreloadT : public PhyMemFixture {
protected:
    // The bitmap test raises g_LogLevel to 2, so the value from before the test is held here.
    Saved<i32> logLevel_{g_LogLevel};
};

TEST_F(PreloadT, LockingAll0x30100PagesTakes49Requests)
{
    LogCapture cap;
    // 0x30100 pages are 48 blocks of 0x1000 plus 0x100 left over. A full block is asked for as 16
    // entries of 256 pages, 1 MB an entry, and the 49th request has a single entry for the
    // remainder.
    Start({.ramPages = 0x30100, .lockAll = true});
    auto locks = worker_->LockRequests();
    ASSERT_EQ(locks.size(), 49u);
    for (u32 k = 0; k < 49; k++) {
        EXPECT_EQ(locks[k].firstSwap, k * 0x1000);
        EXPECT_EQ(locks[k].count, k < 48 ? 16u : 1u);
        EXPECT_EQ(locks[k].pagesPerEntry, 256u);
        EXPECT_EQ(locks[k].mode, 0u);
    }
    EXPECT_TRUE(cap.Contains("[PpLockGuestMem] Finished Preloaded 769 MB (196864 of 196864 pages). Locked=196864 pages\n"));
    EXPECT_EQ(Record(0x300FF).uHostPage, worker_->LockedPage(0x300FF));
    EXPECT_EQ(MonState.PhyMemMan.Ws.Lists[WS_LIST_ACTIVE].uCount, 0x30100u);
    EXPECT_EQ(MonState.PhyMemMan.Ws.uScanPeriod, 0u) << "locked memory is not scanned";

    // Locked memory with max and min apart stops the start.
    Header().iWsMin = 0;
    // The 0 in the message is the minimum just written, and 30100 is the page count in hex.
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PpLockGuestMem(); }).message, "PANIC@43.459(40000000,0, 30100)");
}

TEST(PpDefaultPrefetchPages, TheGuestRamInGigabytesDownToAPowerOfTwo)
{
    // 0x10000 pages of 4 KB make a quarter GB. A broken size first goes up to whole gigabytes,
    // then down to a power of two: 5 quarters are 1.25 GB, so 2; 12 are 3 GB, so 2; 24 are 6 GB,
    // so 4. Less than 1 GB still gives 1.
    struct Case {
        u32 gbQuarters, pages;   // RAM in quarter GB
    } cases[] = {{1, 1}, {4, 1}, {5, 2}, {12, 2}, {16, 4}, {24, 4}, {64, 16}};
    for (const Case& c : cases)
        EXPECT_EQ(PpDefaultPrefetchPages(c.gbQuarters * 0x10000), c.pages) << c.gbQuarters;
}

TEST_F(PreloadT, TheBitmapPreloadBringsInTheMarkedBlocks)
{
    g_LogLevel = 2;
    LogCapture cap;
    // The preload needs both the resume parameter and the header's request. The marks must be in
    // place before the start reads them, so they are set in the header callback. They fall in
    // blocks 0x1000 and 0x2000, 0x2FFF being the last page of its block, while blocks 0 and 0x3000
    // stay empty and are skipped without a request.
    Start({.resume = 1, .header = [this](PmmSharedHeader& h) {
               h.uPreloadRequested = 1;
               WsBitmap()[0x1005 / 32] |= 1u << (0x1005 % 32);
               WsBitmap()[0x2FFF / 32] |= 1u << (0x2FFF % 32);
           }});
    auto locks = worker_->LockRequests();
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].firstSwap, 0x1000u);
    // The whole block is requested page by page even though one page in it is marked; the host
    // decides which entries it fills.
    EXPECT_EQ(locks[0].count, 0x1000u);
    EXPECT_EQ(locks[0].pagesPerEntry, 1u);
    EXPECT_EQ(locks[0].mode, 1u);
    EXPECT_EQ(locks[1].firstSwap, 0x2000u);
    EXPECT_TRUE(cap.Contains("[WS] Skip empty block. 0..1000\n"));
    EXPECT_TRUE(cap.Contains("[WS] Skip empty block. 3000..4000\n"));
    // Two pages are 8 KB, which shows as 0 MB; 16384 is the full 0x4000 pages of RAM.
    EXPECT_TRUE(cap.Contains("[PpLockGuestMem] Finished Preloaded 0 MB (2 of 16384 pages). Locked=2 pages\n"));
    EXPECT_NE(Record(0x1005).uHostPage, 0u);
    EXPECT_EQ(Record(0x1006).uHostPage, 0u) << "the host left it to be fetched";

    // A page that is present already keeps its host page and is not counted.
    u32 kept = Record(0x1005).uHostPage;
    SetApiHook([this](u32, u32 api, u8*) {
        // This answer fills all 0x1000 entries with host page 0x777, marked or not, so the preload
        // is offered a second host page for 0x1005, which already has one.
        if (api != API_PMM_LOCK_BLOCK)
            return false;
        for (u32 k = 0; k < 0x1000; k++)
            Block(0).HostPages[k] = 0x777;
        Block(0).uStatus = 0;
        return true;
    });
    // Clearing the bitmap also drops the mark at 0x2FFF, so a single block is requested and the
    // count below comes from it alone.
    std::memset(WsBitmap(), 0, 0x4000 / 8);
    WsBitmap()[0x1005 / 32] |= 1u << (0x1005 % 32);
    // 0x1000 entries were answered and one page was already present, which leaves 0xFFF.
    EXPECT_EQ(PpPreloadBitmap(1), 0xFFFu);
    EXPECT_EQ(Record(0x1005).uHostPage, kept);
    EXPECT_EQ(Record(0x1006).uHostPage, 0x777u);

    EXPECT_EQ(TestHost::RunCatchingAbort([] { PpPreloadBitmap(3); }).message, "PANIC@43.333 (3)");
    // Every other running VCPU must be paused.
    MonState.SmpData.uRunningMask = 0x5;
    MonState.InterVcpuSignal.uPausedMask = 0;
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PpPreloadBitmap(1); }).message, "PANIC@43.343(4, 0)");
    MonState.InterVcpuSignal.uPausedMask = 0x4;
    EXPECT_FALSE(TestHost::RunCatchingAbort([] { PpPreloadBitmap(1); }).aborted);
    MonState.SmpData.uRunningMask = 0x1;
}

TEST_F(PreloadT, BlockGranularPreloadAndRefusals)
{
    LogCapture cap;
    // With uBlockPreload the entries grow from one page to 256, so one mark brings in its whole
    // entry: 0x1105 pulls in 0x1100 to 0x11FF, and the unmarked 0x11FF ends up with a host page.
    Start({.resume = 1, .header = [this](PmmSharedHeader& h) {
               h.uPreloadRequested = 1;
               h.uBlockPreload = 1;
               WsBitmap()[0x1105 / 32] |= 1u << (0x1105 % 32);
           }});
    auto locks = worker_->LockRequests();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].count, 16u);
    EXPECT_EQ(locks[0].pagesPerEntry, 256u);
    EXPECT_TRUE(cap.Contains("Locked=256 pages\n")) << "the one marked entry";
    EXPECT_NE(Record(0x11FF).uHostPage, 0u);
    EXPECT_EQ(MonState.PhyMemMan.uPrefetchPages, 16u);

    // A refused block ends the preload; the report still comes.
    worker_->refuseLocks = true;
    WsBitmap()[0x2005 / 32] |= 1u << (0x2005 % 32);
    // The mark from the start is still set, so the refusal is met at block 0x1000, and no page is
    // counted.
    EXPECT_EQ(PpPreloadRequested(), 0u);
    EXPECT_TRUE(cap.Contains("PMM_block failed 1000, 1000, 1\n"));
}

TEST_F(PreloadT, TheStartWithoutPreload)
{
    LogCapture cap;
    // Marked pages, but no preload parameter in the open request.
    Start({.header = [this](PmmSharedHeader& h) {
        h.uPreloadRequested = 1;
        WsBitmap()[0] = 1;
    }});
    EXPECT_TRUE(worker_->LockRequests().empty());
    EXPECT_FALSE(cap.Contains("[PpLockGuestMem]"));
    EXPECT_EQ(MonState.PhyMemMan.uPrefetchPages, 1u);
    EXPECT_EQ(MonState.PhyMemMan.uTrackDirtyPages, 1u);

    // Large pages need locked guest memory, and nothing is reset first.
    InFlight()[3] = 1;
    Header().uLargePages = 1;
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PpLockGuestMem(); }).message, "PANIC@43.800");
    EXPECT_EQ(InFlight()[3], 1u);
    // The header's flag has already been taken over by the time of the panic.
    EXPECT_EQ(PmmLargePages, 1u);
}

} // namespace
