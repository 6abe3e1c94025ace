// Pages the guest gives away (balloon inflate, guest tools) and takes back
// (deflate), and swap pages a memory-map change gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/Ws.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

class WsDiscardT : public PhyMemFixture {
protected:
    // Counts the recorded host calls with this number, which shows how many batches a request was
    // split into.
    u32 Count(u32 api)
    {
        auto apis = Apis();
        return u32(std::count(apis.begin(), apis.end(), api));
    }
    std::vector<u64> Pfns(u32 first, u32 count)
    {
        std::vector<u64> out;
        for (u32 p = first; p < first + count; p++)
            out.push_back(0xABCD00000000ull | p);   // only the low 32 bits count
        return out;
    }
};

TEST_F(WsDiscardT, InflatedPagesGoBackInBatchesAndTheHostForgetsThem)
{
    Start({.settings = "kernel.pp.prefetch_pages=256"});
    // One access brings in a group of 256 pages, so six accesses, at 0x1000 to 0x1500, cover the
    // 1500 pages. They are fetched dirty so that the check on ReleaseDirty below means something.
    for (u32 p = 0x1000; p < 0x1000 + 1500; p += 256)
        ASSERT_NE(PpLockSwapPageForAccess(p, PP_FETCH_DIRTY), PHY_NO_HOST_PAGE);
    auto pfns = Pfns(0x1000, 1500);
    WsFreePagesByPFNS(pfns.data(), u32(pfns.size()));
    // A batch holds up to 1024 pages: 1500 go out as 1024 and 476, with one unlock and one discard
    // call for each batch.
    EXPECT_EQ(Count(API_PMM_UNLOCK_PAGE), 2u);
    EXPECT_EQ(Count(API_PMM_DISCARD_PAGE), 2u);
    EXPECT_EQ(worker_->Released().size(), 1500u);
    EXPECT_EQ(worker_->Discarded().size(), 1500u);
    // The block still holds the last batch, 476 pages.
    EXPECT_EQ(Block(0).uReleaseCount, 1500u - 1024u);
    EXPECT_EQ(Block(0).ReleaseDirty[0], 0u) << "given away: not written back";
    EXPECT_FALSE(worker_->HasStoredContents(0x1000));
    // A set bit here marks a page given away. The first and last page of the range have it, and
    // the page just past the end does not.
    EXPECT_TRUE(Bit(WsBitmap(), 0x1000) && Bit(WsBitmap(), 0x1000 + 1499));
    EXPECT_FALSE(Bit(WsBitmap(), 0x1000 + 1500));
}

TEST_F(WsDiscardT, LockedPagesStayAndPagesWithoutSwapPageAreSkipped)
{
    Start({.settings = "kernel.pp.prefetch_pages=4"});
    // With a prefetch of 4 this also brings in 0x2001, which is present but not locked and can
    // therefore be released below.
    ASSERT_NE(PpLockSwapPage(0x2000, 0), PHY_NO_HOST_PAGE);
    PpMarkSwapPageDirty(0x2000);
    // 0xA5 is the VGA window: no swap page.
    std::vector<u64> pfns = {0x2000, 0xA5, 0x2001};
    LogCapture cap;
    WsFreePagesByPFNS(pfns.data(), 3);
    EXPECT_NE(Record(0x2000).uHostPage, 0u);
    // The guest gave up the contents, so even the page that stays loses its dirty state and gets
    // its bit.
    EXPECT_EQ(PpIsSwapPageDirty(0x2000), 0u);
    EXPECT_TRUE(Bit(WsBitmap(), 0x2000));
    EXPECT_EQ(worker_->Released(), std::vector<u32>{0x2001});
    EXPECT_EQ(worker_->Discarded(), std::vector<u32>{0x2001});

    // Deflate: the bits go; the pages come back on their next access.
    WsClearBitmapByPFNS(pfns.data(), 3);
    EXPECT_FALSE(Bit(WsBitmap(), 0x2000) || Bit(WsBitmap(), 0x2001));
    const char* skipped = "[WsFreePagesByPFNS] can't find swap idx for pfn=0xA5\n";
    EXPECT_EQ(cap.Text(), std::string(skipped) + skipped) << "once by each";
    u32 word;
    // Guest address 0x2001000 lies in page 0x2001, so this read makes the manager fetch the
    // released page again.
    PhyMemRead(0x2001000, 4, &word);
    EXPECT_NE(worker_->LockedPage(0x2001), ~0ull);
}

TEST_F(WsDiscardT, LockedGuestMemoryIsNeverDiscarded)
{
    Start({.settings = "kernel.pp.prefetch_pages=1"});
    ASSERT_NE(PpLockSwapPageForAccess(0x3000, 0), PHY_NO_HOST_PAGE);
    WsBitmap()[0x3000 / 32] = ~0u;
    // Set after the start, so that page 0x3000 was fetched on demand like any other and would be
    // there to release.
    MonState.Param.uLockWholeMem = 1;
    std::vector<u64> pfns = {0x3000};
    LogCapture cap;
    WsFreePagesByPFNS(pfns.data(), 1);
    WsDiscardPages(0x3000, 1);
    WsClearBitmapByPFNS(pfns.data(), 1);
    MonState.Param.uLockWholeMem = 0;
    // The two discarding calls each refuse with a message; clearing the bitmap logs nothing and
    // still does its work.
    EXPECT_EQ(cap.Text(), "[WsFreePagesByPFNS] Can't discard locked guest memory!\n"
                          "[WsDiscardPages] Can't discard locked guest memory!\n");
    EXPECT_TRUE(worker_->Released().empty());
    EXPECT_FALSE(Bit(WsBitmap(), 0x3000)) << "deflating still clears";
}

// A memory-map change gives pages back without discarding their contents.
TEST_F(WsDiscardT, DiscardedSwapSpansKeepTheirContentsAtTheHost)
{
    Start({.settings = "kernel.pp.prefetch_pages=4"});
    ASSERT_NE(PpLockSwapPageForAccess(0x3000, PP_FETCH_DIRTY), PHY_NO_HOST_PAGE);
    // A count of 0 releases nothing, even though the page at the start of the span is present.
    WsDiscardPages(0x3000, 0);
    EXPECT_TRUE(worker_->Released().empty());
    // The span is 8 pages, but the prefetch of 4 brought in 0x3000 to 0x3003, so the absent other
    // four are passed over.
    WsDiscardPages(0x3000, 8);
    EXPECT_EQ(worker_->Released(), (std::vector<u32>{0x3000, 0x3001, 0x3002, 0x3003}));
    EXPECT_TRUE(worker_->Discarded().empty());
    // The pages were dirty, so their contents have to reach the host before the host pages are
    // given up. This is the difference from WsFreePagesByPFNS, which lets the host forget them.
    EXPECT_TRUE(worker_->HasStoredContents(0x3000));
    // A span past the swap pages stops at their end.
    WsDiscardPages(0x3FFE, 0x100);
    EXPECT_EQ(worker_->Released().size(), 4u);
}

} // namespace
