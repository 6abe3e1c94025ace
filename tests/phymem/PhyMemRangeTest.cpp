// The range table: the initial memory map, creation checks, lookups,
// removal and the deferred free of removed records.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "Core/MonitorOpen.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Pool/Lookaside.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

using Entry = std::tuple<u32, u32, u32, u32>;   // type, first, last, swap start

std::vector<Entry> Table(const PhyRangeStorage& s)
{
    std::vector<Entry> out;
    for (u32 k = 0; k < s.RangesCount; k++) {
        const PhyMemRange* r = s.Entries[k].pRange;
        out.emplace_back(r->uType, r->uFirstPage, r->uLastPage, r->uSwapStart);
    }
    return out;
}

u64 NoPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

class PhyMemRangeT : public PhyMemFixture {};

TEST_F(PhyMemRangeT, ThreeGigabyteGuestWithVideoMemoryAndFirmware)
{
    Start({.ramPages = 0xC0000, .extraPages = 0x1000, .firmware = 1, .platformFlags = 0x10});
    std::vector<Entry> expected = {{1, 0, 0x9F, 0}, {2, 0xA0, 0xBF, PHY_NO_SWAP}};
    for (u32 k = 0; k < 12; k++)
        expected.emplace_back(3 + k, 0xC0 + 4 * k, 0xC3 + 4 * k, 0xC0 + 4 * k);
    // RAM stops 2 reserved pages below the firmware image, which ends at 2.75 GB.
    expected.insert(expected.end(), {{15, 0xF0, 0xFF, 0xF0},
                                     {16, 0x100, 0xAFDFD, 0x100},
                                     {18, 0xAFE00, 0xAFFFF, 0xAFE00},
                                     {18, 0xFFE00, 0xFFFFF, 0xAFE00},
                                     {17, 0x100000, 0x10FFFF, 0xB0000}});
    EXPECT_EQ(Table(MonState.GuestPhyMem.Ranges), expected);

    // The swap table holds the same ranges but the VGA window, by swap start.
    std::vector<Entry> bySwap;
    for (const Entry& e : expected)
        if (std::get<3>(e) != PHY_NO_SWAP)
            bySwap.push_back(e);
    std::stable_sort(bySwap.begin(), bySwap.end(),
                     [](const Entry& a, const Entry& b) { return std::get<3>(a) < std::get<3>(b); });
    EXPECT_EQ(Table(MonState.GuestPhyMem.SwapRanges), bySwap);

    struct Swap {
        u32 page, swap;
    } swaps[] = {{0x9F, 0x9F},         {0xA0, PHY_NO_PAGE}, {0xC5, 0xC5},     {0x100, 0x100},
                 {0xAFDFE, PHY_NO_PAGE}, {0xAFE01, 0xAFE01}, {0xFFE01, 0xAFE01}, {0x100000, 0xB0000},
                 {0x10FFFF, 0xBFFFF},  {0x110000, PHY_NO_PAGE}};
    for (const Swap& s : swaps)
        EXPECT_EQ(PhyMemGetSwapIdx(s.page, nullptr), s.swap) << std::hex << s.page;

    // Records: RAM from the buffer by swap index with flags 8; the VGA
    // window uses the records of swap indices 0xA0 on; the alias has its own.
    EXPECT_EQ(PhyMemFindRange(0x100123)->pPageInfo, &PageInfo(0xB0000));
    EXPECT_EQ(PhyMemFindRange(0xA0)->pPageInfo, &PageInfo(0xA0));
    EXPECT_EQ(PageInfo(0xB0000).uFlags, PHY_PAGE_ACCESSED);
    EXPECT_EQ(PageInfo(0x50).uFlags, PHY_PAGE_ACCESSED);
    EXPECT_EQ(PageInfo(0xA5).uFlags, 0u);
    EXPECT_EQ(PageInfo(0xC1).uFlags, PHY_PAGE_WRITE_PROTECT);
    EXPECT_EQ(PageInfo(0xF3).uFlags, PHY_PAGE_WRITE_PROTECT);
    PhyMemRange* alias = PhyMemFindRange(0xFFE00);
    EXPECT_NE(alias->pPageInfo, &PageInfo(0xAFE00));
    EXPECT_EQ(alias->pPageInfo[5].uFlags, 0u);
    EXPECT_EQ(PhyMemFindRangeByType(GUEST_PHY_MEM_TYPE_HIGH)->uFirstPage, 0x100000u);
}

TEST_F(PhyMemRangeT, SmallGuestsHaveNoRangeAboveFourGigabytes)
{
    Start({.ramPages = 0xB0000});
    auto t = Table(MonState.GuestPhyMem.Ranges);
    ASSERT_EQ(t.size(), 16u);
    EXPECT_EQ(t.back(), Entry(16, 0x100, 0xAFFFF, 0x100));
    EXPECT_EQ(PhyMemFindRangeByType(GUEST_PHY_MEM_TYPE_HIGH), &OutPhyMemRange);
}

// The option-ROM and BIOS blocks are ROM unless the host asks for them as
// RAM (the platform flag, the parameter): a guest write there is then let
// through like one to RAM, and a device may take its buffers there.
class PhyMemFirmwareAreaT : public PhyMemFixture, public ::testing::WithParamInterface<u32> {};

TEST_P(PhyMemFirmwareAreaT, IsWritableOnlyWhenTheHostAsks)
{
    Start({.platformFlags = GetParam()});
    const bool writable = (GetParam() & PLATFORM_FLAG_WRITABLE_SHADOW) != 0;
    for (const u32 page : {0xC0u, 0xCBu, 0xE0u, 0xEFu, 0xF0u, 0xFFu}) {
        PhyMemRange* range = PhyMemFindRange(page);
        PhyPageInfo* info = PhyRangePageInfo(range, page);
        EXPECT_EQ((info->uFlags & PHY_PAGE_WRITE_PROTECT) != 0, !writable) << std::hex << page;
        EXPECT_EQ(PhyMemNotifyDirectAccess(page, range, info, 1), writable ? 1u : 0u) << std::hex << page;
        EXPECT_EQ(PhyMemNotifyDirectAccess(page, range, info, 0), 1u) << std::hex << page;
        EXPECT_EQ(PhyMemIsGuestRam(u64{page} << PAGE_SHIFT, PAGE_SIZE), writable) << std::hex << page;
    }
    // The VGA window stays outside, also for a buffer running into the area.
    EXPECT_FALSE(PhyMemIsGuestRam(0xBF000, 0x2000));
    EXPECT_EQ(PhyMemIsGuestRam(0xEF000, 0x2000), writable) << "across the BIOS block's start";
}

INSTANTIATE_TEST_SUITE_P(Flags, PhyMemFirmwareAreaT,
                         ::testing::Values(0u, PLATFORM_FLAG_NVS, PLATFORM_FLAG_WRITABLE_SHADOW));

TEST_F(PhyMemRangeT, LookupsAtTheEdgesOfRanges)
{
    Start({});
    // Rebuild the tables with a single range.
    MonState.GuestPhyMem.Ranges.RangesCount = 0;
    MonState.GuestPhyMem.SwapRanges.RangesCount = 0;
    EXPECT_EQ(PhyMemFindRange(0), &OutPhyMemRange);
    PhyMemRange* r = PhyMemCreateGuestPhyPagesRangeEx(0x500, 0x10, 40, PHY_NO_SWAP, nullptr, NoPage, nullptr, 0);
    EXPECT_EQ(PhyMemFindRange(0x500), r);
    EXPECT_EQ(PhyMemFindRange(0x50F), r);
    EXPECT_EQ(PhyMemFindRange(0x510), &OutPhyMemRange);
    EXPECT_EQ(PhyMemFindRange(0x4FF), &OutPhyMemRange);
    // Many ranges: a binary search over the sorted table.
    for (u32 k = 0; k < 100; k++)
        PhyMemCreateGuestPhyPagesRangeEx(0x1000 + 0x20 * (99 - k), 0x10, 41, PHY_NO_SWAP, nullptr, NoPage, nullptr,
                                         0);
    for (u32 k = 0; k < 100; k++) {
        u32 first = 0x1000 + 0x20 * k;
        EXPECT_EQ(PhyMemFindRange(first + 0xF)->uFirstPage, first);
        EXPECT_EQ(PhyMemFindRange(first + 0x10), &OutPhyMemRange);
    }
    EXPECT_EQ(PhyMemFindRange(0x500), r);
}

TEST_F(PhyMemRangeT, CreationChecks)
{
    Start({});
    std::vector<PhyPageInfo> array(0x20);
    auto create = [&](u32 first, u32 count, u32 swap, PhyPageInfo* a = nullptr) {
        return TestHost::RunCatchingAbort(
            [&] { PhyMemCreateGuestPhyPagesRangeEx(first, count, 50, swap, a, NoPage, nullptr, 0); });
    };

    LogCapture cap;
    EXPECT_FALSE(create(0x204FFFF, 1, PHY_NO_SWAP).aborted) << "the last page below 129.25 GB";
    auto r = create(0x204FFFF, 2, PHY_NO_SWAP);
    EXPECT_EQ(r.message, "PANIC@41.6.1(0x32, 0x204ffff..0x2050000, 0x204ffff)");
    EXPECT_TRUE(cap.Contains(
        "[PHY_MEM] Memory limit reached. type 0x32 range [0x204ffff..0x2050000] limit 0x204ffff\n"));

    EXPECT_EQ(create(0x3000, 0x10, PHY_NO_SWAP).message, "PANIC@41.6.2(0x100..0x3fff, 0x3000..0x300f)");
    EXPECT_TRUE(cap.Contains("[PHY_MEM] Overlapped ranges. Old: type 0x10 range [0x100..0x3fff] New: type 0x32 "
                             "range [0x3000..0x300f]\n"));

    ASSERT_FALSE(create(0x100000, 0x10, PHY_NO_SWAP, array.data()).aborted);
    EXPECT_EQ(create(0x100010, 0x10, PHY_NO_SWAP, array.data() + 0xF).message,
              TestHost::MonFormat("PANIC@41.6.3(%#p)", array.data() + 0xF));
    EXPECT_FALSE(create(0x100010, 0x10, PHY_NO_SWAP, array.data() + 0x10).aborted) << "adjacent arrays";

    // The firmware alias: the same swap pages under another span.
    EXPECT_FALSE(create(0x200000, 0xA0, 0).aborted);
    EXPECT_EQ(create(0x210000, 0x10, 0x50).message,
              "[PHY_MEM] Swap alias, bad start page. Old: type 0x1 range [0x0..0x9f] swap 0x0 New: type 0x32 range "
              "[0x210000..0x21000f] swap 0x50");
    EXPECT_EQ(create(0x210000, 0x9F, 0).message,
              "[PHY_MEM] Swap alias, size mismatch. Old: type 0x1 range [0x0..0x9f] swap 0x0 New: type 0x32 range "
              "[0x210000..0x21009e] swap 0x0");
}

TEST_F(PhyMemRangeT, TheTableHoldsTwoHundredFiftySixRanges)
{
    Start({});
    u32 present = MonState.GuestPhyMem.Ranges.RangesCount;
    for (u32 k = present; k < PHY_MEM_MAX_RANGES; k++)
        PhyMemCreateGuestPhyPagesRangeEx(0x100000 + k, 1, 60, PHY_NO_SWAP, nullptr, NoPage, nullptr, 0);
    LogCapture cap;
    auto r = TestHost::RunCatchingAbort(
        [] { PhyMemCreateGuestPhyPagesRangeEx(0x200000, 1, 60, PHY_NO_SWAP, nullptr, NoPage, nullptr, 0); });
    EXPECT_EQ(r.message, "PANIC@41.23");
    EXPECT_TRUE(cap.Contains("[PhyRangeStorageAdd] Maximum count of ranges reached!\n"));
}

TEST_F(PhyMemRangeT, RemovalOfAPageWithoutRangeOnlyLogs)
{
    Start({});
    LogCapture cap;
    PhyMemRemoveGuestPhyPagesRange(0x123456);
    EXPECT_EQ(cap.Text(), "PhyMemRemoveGuestPhyPagesRange(123456) for non-existent range\n");
}

// A removed range stays readable until every running VCPU has passed its
// run loop, so that lock-free readers that found it before never read freed
// memory; then it goes back to its list.
TEST_F(PhyMemRangeT, RemovedRangesAreFreedAfterEveryRunningVcpuPassedItsRunLoop)
{
    Start({.vcpus = 3});
    AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
    AtomicWrite32(&hyp.Vcpu[2].uRunState, VCPU_RUN_AT_HOST);
    auto pass = [this](u32 v) {
        SpawnVcpu(v, [] { PhyMemQuiescentPoint(); });
        JoinVcpus();
    };
    MonState.SmpData.uRunningMask = 0x3;   // VCPU 2 stopped: nobody waits for it

    PhyMemRange* r = PhyMemCreateGuestPhyPagesRangeEx(0x300000, 4, 70, PHY_NO_SWAP, nullptr, NoPage, nullptr, 0);
    PhyMemRemoveGuestPhyPagesRange(0x300001);
    EXPECT_EQ(PhyMemFindRange(0x300001), &OutPhyMemRange);
    PhyMemQuiescentPoint();
    EXPECT_EQ(r->uFirstPage, 0x300000u) << "VCPU 1 may still hold it";
    EXPECT_EQ(r->uType, 70u);
    pass(1);
    EXPECT_TRUE(TestHost::FilledWith(r, LOOKASIDE_FREE_FILL, sizeof *r)) << "back in its lookaside list";

    // With no VCPU running monitor code the record is freed at once.
    PhyMemRange* s = PhyMemCreateGuestPhyPagesRangeEx(0x300000, 4, 71, PHY_NO_SWAP, nullptr, NoPage, nullptr, 0);
    MonState.SmpData.uRunningMask = 0;
    PhyMemRemoveGuestPhyPagesRange(0x300000);
    EXPECT_TRUE(TestHost::FilledWith(s, LOOKASIDE_FREE_FILL, sizeof *s));
}

} // namespace
