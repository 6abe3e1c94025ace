// Swap-backed video ranges: the reverse maps of video swap pages, the index
// map of the video BAR, and the video device's dirty bitmap and PTE table.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Pool/Dmm.h"
#include "phymem/PhyMemFixture.h"
#include "support/TestHost.h"
#include "Emulation/Video/VideoState.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhyMemTypes.h"

using namespace Mon;

namespace {

constexpr u32 kRam = 0x4000;
constexpr u32 kVideo = 0x100;
constexpr u32 kBar = 0xE0000;

using RmapEntry = std::pair<PhyMemRange*, u32>;

// Appends each mapping to the vector passed as user, so a test can compare the order of the walk
// as well as its contents.
u32 Collect(PhyMemRange* range, u32 page, void* user)
{
    static_cast<std::vector<RmapEntry>*>(user)->push_back({range, page});
    return page;
}

class PhySwapRmapT : public PhyMemFixture {
protected:
    void SetUp() override
    {
        // Swap indices 0 to 0x3FFF are guest RAM and 0x4000 to 0x40FF the video pages. The index
        // map starts as the identity; a test that wants shared pages changes it before it creates
        // the range, because the reverse maps are built at that point.
        Start({.ramPages = kRam, .extraPages = kVideo});
        for (u32 j = 0; j < kVideo; j++)
            Video().aVesaBarPages[j] = j;
        Video().pDirtyPages = dirty_.data();
    }
    MonVideoState& Video() { return g_VideoState; }
    std::vector<RmapEntry> MappingsOf(u32 swap)
    {
        std::vector<RmapEntry> out;
        PhyMemForEachSwapMapping(swap, Collect, &out);
        return out;
    }
    // The lists are circular: an empty head points at itself and names no range. Entry i belongs
    // to swap index kRam + i.
    bool HeadsEmpty()
    {
        for (u32 i = 0; i < kVideo; i++) {
            PhyMemSwapRmap& h = MonState.GuestPhyMem.pSwapRmaps[i];
            if (h.pNext != &h || h.pRange)
                return false;
        }
        return true;
    }

    Saved<MonVideoState> video_{g_VideoState};
    // One bit per video page, so page 0x22 is bit 2 of word 1.
    std::vector<u32> dirty_ = std::vector<u32>(VIDEO_MAX_PAGES / 32, 0);
};

TEST_F(PhySwapRmapT, BarPagesThatShareAVideoPageAreBothFound)
{
    Video().aVesaBarPages[5] = 7;   // BAR pages 5 and 7 show video page 7; video page 5 is not shown
    PhyMemRange* r = PhyMemCreateSwapBackedRange(kBar, kVideo, PHY_MEM_TYPE_VIDEO, kRam);
    EXPECT_EQ(r->uFirstPage, kBar);
    EXPECT_EQ(r->pPageInfo, &PageInfo(kRam));
    EXPECT_EQ(PageInfo(kRam + 9).uFlags, 0x100u);

    EXPECT_EQ(MappingsOf(kRam + 7), (std::vector<RmapEntry>{{r, kBar + 5}, {r, kBar + 7}}));
    EXPECT_EQ(MappingsOf(kRam + 8), (std::vector<RmapEntry>{{r, kBar + 8}}));
    EXPECT_TRUE(MappingsOf(kRam + 5).empty());
    EXPECT_EQ(PhyMemGetSwapIdx(kBar + 5, nullptr), kRam + 7);
    EXPECT_EQ(PhyMemSwapIdxToPage(kRam + 7), kBar + 7) << "the highest BAR page";
    EXPECT_EQ(PhyMemSwapIdxToPage(kRam + 5), PHY_NO_PAGE);

    // The page given is the second of the range; the whole range still goes, and with it the
    // entries on every list.
    PhyMemRemoveGuestPhyPagesRange(kBar + 1);
    EXPECT_TRUE(HeadsEmpty());
    // Swap index 0x4100 is video page 256, the first one past the 256 lists.
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PhyMemForEachSwapMapping(kRam + kVideo, Collect, nullptr); }).message,
              "PANIC@41.102 256, 256");
}

TEST_F(PhySwapRmapT, ARangeOverGuestRamSwapPagesHasNoReverseMaps)
{
    // The window over the first ROM block: the swap table finds RAM pages.
    PhyMemRemoveGuestPhyPagesRange(0xA0);
    // Window page 0xA1 shows swap page 0xC1. That is a RAM page, so no video list gains an entry
    // and the walk reports a single mapping.
    PhyMemCreateSwapBackedRange(0xA0, 4, PHY_MEM_TYPE_VGA, 0xC0);
    EXPECT_TRUE(HeadsEmpty());
    EXPECT_EQ(MappingsOf(0xC1).size(), 1u);
}

TEST_F(PhySwapRmapT, DeletingAMappingThatWasNeverAddedAborts)
{
    PhyMemRange* r = PhyMemCreateSwapBackedRange(kBar, kVideo, PHY_MEM_TYPE_VIDEO, kRam);
    // Deleting goes through the index map again: BAR page 3 was put on the list of video page 3
    // but is now sought on that of page 9. An entry must therefore stay unchanged while its BAR
    // page has a reverse map.
    Video().aVesaBarPages[3] = 9;
    EXPECT_EQ(TestHost::RunCatchingAbort([r] { PhyMemDelSwapRmap(r, 3); }).message,
              "PANIC@41.101(3,Range 19 type, guest(e0000..e00ff). swap(4000))");
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PhyMemDelSwapRmap(nullptr, 3); }).message,
              "PANIC@41.101(3,Invalid range)");
}

TEST_F(PhySwapRmapT, MappingsKeepTheDirtyBitmapAndThePteTable)
{
    PhyMemRange* r = PhyMemCreateSwapBackedRange(kBar, kVideo, PHY_MEM_TYPE_VIDEO, kRam);
    // A monitor mapping without PTE tracking marks the page dirty.
    u64 host = SwapBackedRangeMapPageCb(r, 3, 0, 2);
    EXPECT_EQ(host, worker_->LockedPage(kRam + 3));
    EXPECT_EQ(dirty_[0], 1u << 3);
    // A tracked one records its PTE, relative to the page pool.
    EXPECT_NE(SwapBackedRangeMapPageCb(r, 4, DMM.uPoolStart + 0x1238, 2), PHY_NO_HOST_PAGE);
    EXPECT_EQ(Video().aPteLinAddr[4], 0x1238u);
    // Bit 4 is still clear: with a PTE recorded, the mark waits until the unmap can look at the
    // entry's own dirty bit.
    EXPECT_EQ(dirty_[0], 1u << 3);
    u64 pte = 0x40 | 1;   // dirty and present
    // The unmap moves the dirty bit from the PTE to the bitmap: 0x41 becomes 1 and bit 4 joins bit
    // 3. It also frees the table slot.
    SwapBackedRangeUnmapPageCb(r, 4, &pte);
    EXPECT_EQ(Video().aPteLinAddr[4], VIDEO_NO_PTE);
    EXPECT_EQ(dirty_[0], 1u << 3 | 1u << 4);
    EXPECT_EQ(pte, 1u);

    // An index map entry beyond video memory marks nothing and locks nothing.
    Video().aVesaBarPages[6] = 0x12345;
    auto locks = worker_->LockRequests().size();
    EXPECT_EQ(SwapBackedRangeMapPageCb(r, 6, 0, 2), PHY_NO_HOST_PAGE);
    EXPECT_EQ(worker_->LockRequests().size(), locks);
    EXPECT_TRUE(TestHost::FilledWith(dirty_.data() + 1, 0, (dirty_.size() - 1) * 4));
}

TEST_F(PhySwapRmapT, TheLegacyWindowCanStayOutOfTheDirtyMarks)
{
    Video().bWindowNotDirty = 1;
    PhyMemRemoveGuestPhyPagesRange(0xA0);
    PhyMemRange* w = PhyMemCreateSwapBackedRange(0xA0, 16, PHY_MEM_TYPE_VGA, kRam + 0x20);
    EXPECT_EQ(PageInfo(0xA0).uFlags, 0x140u);
    EXPECT_NE(SwapBackedRangeMapPageCb(w, 2, 0, 2), PHY_NO_HOST_PAGE);
    // Window page 2 shows video page 0x22, whose bit would be in this word. Only the mark is left
    // out; the mapping succeeds and the reverse map exists.
    EXPECT_EQ(dirty_[1], 0u);
    EXPECT_EQ(MappingsOf(kRam + 0x22), (std::vector<RmapEntry>{{w, 0xA2}}));
}

} // namespace
