// Per-page records and access handlers: the raise and drop rules as paging
// hears of them, registration over several pages, removal, callback
// results, the direct-mapping notice, the protection bitmap and the ring of
// pages the host changed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/PhysMem/HostChangedPages.h"
#include "Core/Hvt/Hvt.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Pool/Lookaside.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

// What paging told the nested-paging tables.
std::vector<std::string> g_Events;
void Protection(u32 page, u32 flags)
{
    g_Events.push_back("prot " + std::to_string(page) + " " + std::to_string(flags));
}
void Dropped(u32 page) { g_Events.push_back("drop " + std::to_string(page)); }
const NESTED_PAGING_HOOKS kHooks = {Protection, Dropped, nullptr, nullptr, nullptr};

u32 g_Result;
u32 g_Accesses;
u32 Callback(u32, u32, void*, u32, u32 access, void*)
{
    g_Accesses = (g_Accesses << 8) | (access & 0xFF);
    return g_Result;
}

// What a write watch saw of its page when told of a change: the page's
// first bytes from 0x10.
std::vector<std::vector<u8>> g_Seen;
u32 SeeBytes(u32 page, u32, void*, u32, u32 access, void*)
{
    if (access == PHY_ACCESS_CHANGED) {
        std::vector<u8> bytes(4);
        PhyMemRead(((u64)page << PAGE_SHIFT) + 0x10, 4, bytes.data());
        g_Seen.push_back(bytes);
    }
    return 0;
}

constexpr u32 kKey = IOMEM_TYPE_DESCR_TABLE;
constexpr u32 kPage = 0x123;

class PhyPageHandlerT : public PhyMemFixture {
protected:
    void SetUp() override
    {
        Start({.extraPages = 4});   // four video pages behind RAM
        NestedPagingHooks = &kHooks;
        g_Events.clear();
        g_Result = 0;
        g_Accesses = 0;
        g_Seen.clear();
    }
    void TearDown() override
    {
        NestedPagingHooks = nullptr;
        PhyMemFixture::TearDown();
    }
    std::vector<std::string> Events()
    {
        auto e = g_Events;
        g_Events.clear();
        return e;
    }
};

TEST_F(PhyPageHandlerT, RaiseAndDropTellPagingOnlyOfChanges)
{
    using V = std::vector<std::string>;
    PhyMemSetPageFlags(kPage, PHY_PAGE_WRITE_PROTECT);
    EXPECT_EQ(Events(), V{"prot 291 2"});
    PhyMemSetPageFlags(kPage, PHY_PAGE_WRITE_PROTECT);
    EXPECT_EQ(Events(), V{}) << "already write-protected";
    PhyMemSetPageFlags(kPage, PHY_PAGE_MIGRATE_TRACK);
    EXPECT_EQ(Events(), V{});
    PhyMemSetPageFlags(kPage, PHY_PAGE_NO_ACCESS);
    EXPECT_EQ(Events(), V{"drop 291"}) << "access revoked";
    PhyMemClearPageFlags(kPage, PHY_PAGE_NO_ACCESS);
    EXPECT_EQ(Events(), V{}) << "revoking access removed the mappings";
    PhyMemClearPageFlags(kPage, PHY_PAGE_WRITE_PROTECT);
    EXPECT_EQ(Events(), V{}) << "still migration-tracked";
    PhyMemClearPageFlags(kPage, PHY_PAGE_MIGRATE_TRACK);
    EXPECT_EQ(Events(), V{"prot 291 0"}) << "write access restored once";
    PhyMemClearPageFlags(kPage, PHY_PAGE_MIGRATE_TRACK);
    EXPECT_EQ(Events(), V{});
    EXPECT_EQ(PageInfo(kPage).uFlags, PHY_PAGE_ACCESSED);
}

TEST_F(PhyPageHandlerT, TheProtectionBitmapHoldsGuestRamOnly)
{
    PhyMemSetPageFlags(0x3FFF, PHY_PAGE_HOST_PROTECT);
    EXPECT_EQ(ProtectionBitmap()[0x3FFF / 32], 1u << 31) << "swap index R - 1";
    PhyMemClearPageFlags(0x3FFF, PHY_PAGE_HOST_PROTECT);
    EXPECT_EQ(ProtectionBitmap()[0x3FFF / 32], 0u);
    PhyMemSetProtectionBit(0xA5, 1);   // the VGA window has no swap page
    EXPECT_TRUE(TestHost::FilledWith(ProtectionBitmap(), 0, 0x4000 / 8));

    // A video page (swap index R or above) has no bit.
    static PhyPageInfo video[4];
    PhyMemCreateGuestPhyPagesRangeEx(0x200000, 4, PHY_MEM_TYPE_VIDEO, 0x4000, video, nullptr, nullptr, 0);
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PhyMemSetProtectionBit(0x200001, 1); }).message, "PANIC@38.3");
}

TEST_F(PhyPageHandlerT, PagesWithoutRecordShareAZeroedDummy)
{
    PhyPageInfo* a = GetPhyPageInfo(0x777777);
    a->uFlags = 0x3;
    a->uMapChain = 5;
    PhyPageInfo* b = GetPhyPageInfo(0x777778);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->uFlags, 0u);
    EXPECT_EQ(b->uMapChain, 0u);
    EXPECT_EQ(b->pHandlers, nullptr);
}

TEST_F(PhyPageHandlerT, AHandlerOverSeveralPagesGetsOneRecordPerPage)
{
    void* data = PhyMemRegisterPageHandler(kPage, kKey, 7, PHY_PAGE_WRITE_PROTECT, Callback, 0xC0FFEE,
                                           PHY_HANDLER_ARMED, 0x800, 0x2000);
    struct Piece {
        u32 page, offset, length;
    } pieces[] = {{kPage, 0x800, 0x800}, {kPage + 1, 0, 0x1000}, {kPage + 2, 0, 0x800}};
    for (const Piece& p : pieces) {
        PhyPageHandler* h = PhyMemFindPageHandler(p.page, kKey, 7, p.offset);
        ASSERT_NE(h, nullptr) << p.page;
        EXPECT_EQ(h->uOffset, p.offset);
        EXPECT_EQ(h->uLength, p.length);
        EXPECT_EQ(h->OwnerData[0], 0xC0FFEEu);
        EXPECT_TRUE(PageInfo(p.page).uFlags & PHY_PAGE_WRITE_PROTECT);
    }
    EXPECT_EQ(data, PhyMemFindPageHandler(kPage, kKey, 7, 0x800)->OwnerData);
    EXPECT_EQ(PhyMemFindPageHandler(kPage + 2, kKey, 7, 0x800), nullptr);
    EXPECT_EQ(PhyMemGetPageHandlerContext(kPage + 1, kKey, 7, 0x10), 0xC0FFEEu);
    EXPECT_EQ(PhyMemRegisterPageHandler(kPage, kKey, 8, 2, Callback, 0, 1, 0, 0), nullptr) << "zero length";
}

TEST_F(PhyPageHandlerT, RemovingTheLastWriteProtectingHandlerRestoresWriteAccess)
{
    PhyMemRegisterPageHandler(kPage, kKey, 1, PHY_PAGE_WRITE_PROTECT, Callback, 0, PHY_HANDLER_ARMED, 0, 0x100);
    PhyMemRegisterPageHandler(kPage, kKey, 2, PHY_PAGE_WRITE_PROTECT, Callback, 0, PHY_HANDLER_ARMED, 0x200, 0x100);
    Events();
    PhyMemUnregisterPageHandler(kPage, kKey, 1, 0, 0x100);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(PageInfo(kPage).uFlags & PHY_PAGE_WRITE_PROTECT);
    PhyMemUnregisterPageHandler(kPage, kKey, 2, 0x250, 0x10);
    EXPECT_EQ(Events(), std::vector<std::string>{"prot 291 0"});
    EXPECT_EQ(PageInfo(kPage).uFlags, PHY_PAGE_ACCESSED);
    EXPECT_EQ(PageInfo(kPage).pHandlers, nullptr);

    // Two handlers of one owner over the same offset are an inconsistency.
    PhyMemRegisterPageHandler(kPage, kKey, 3, 0, nullptr, 0, 0, 0, 0x100);
    PhyMemRegisterPageHandler(kPage, kKey, 3, 0, nullptr, 0, 0, 0x80, 0x100);
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PhyMemUnregisterPageHandler(kPage, kKey, 3, 0x90, 1); }).message,
              "PANIC@41.3(0xb,0x90, 0x80,0x100, 0x0,0x100)");
}

TEST_F(PhyPageHandlerT, CallbackResultsDisarmOrMarkDirty)
{
    const u8 byte = 1;
    PhyMemRegisterPageHandler(kPage, kKey, 1, PHY_PAGE_WRITE_PROTECT, Callback, 0, PHY_HANDLER_ARMED, 0, 0x1000);
    Events();
    g_Result = PHY_HANDLER_RESULT_DIRTY;
    PhyMemWrite(u64(kPage) << 12, 1, &byte);
    EXPECT_EQ(PhyMemIsHandlerDirty(kPage, kKey, 1, 0), 1u);
    EXPECT_TRUE(PageInfo(kPage).uFlags & PHY_PAGE_WRITE_PROTECT) << "dirty keeps the protection";

    g_Result = PHY_HANDLER_RESULT_DISARM;
    PhyMemWrite(u64(kPage) << 12, 1, &byte);
    EXPECT_EQ(PhyMemIsHandlerArmed(kPage, kKey, 1, 0), 0u);
    EXPECT_FALSE(PageInfo(kPage).uFlags & PHY_PAGE_WRITE_PROTECT) << "re-evaluated at once";
    EXPECT_TRUE(PageInfo(kPage).uFlags & PHY_PAGE_ACCESSED) << "history bits stay";
    EXPECT_EQ(Events(), std::vector<std::string>{"prot 291 0"});

    // Re-arming applies the protection again.
    PhyMemClearDirtyAndEnable(kPage, kKey, 1, 0);
    EXPECT_EQ(PhyMemIsHandlerArmed(kPage, kKey, 1, 0), 1u);
    EXPECT_EQ(PhyMemIsHandlerDirty(kPage, kKey, 1, 0), 0u);
    EXPECT_TRUE(PageInfo(kPage).uFlags & PHY_PAGE_WRITE_PROTECT);

    // Disarming through a protection change drops it, arming raises it.
    PhyMemProtChangeFlags(kPage, kKey, 1, 0, 0x1000, 0);
    EXPECT_FALSE(PageInfo(kPage).uFlags & PHY_PAGE_WRITE_PROTECT);
    PhyMemProtChangeFlags(kPage, kKey, 1, 0, 0x1000, PHY_HANDLER_ARMED);
    EXPECT_TRUE(PageInfo(kPage).uFlags & PHY_PAGE_WRITE_PROTECT);
}

TEST_F(PhyPageHandlerT, DirectMappingNotice)
{
    PhyMemRange* range = PhyMemFindRange(kPage);
    PhyMemRegisterPageHandler(kPage, kKey, 1, PHY_PAGE_WRITE_PROTECT | PHY_PAGE_NOTIFY_DIRECT, Callback, 0,
                              PHY_HANDLER_ARMED, 0, 0x1000);
    EXPECT_EQ(PhyMemPrepareGuestAccess(kPage, range, &PageInfo(kPage), 0), 1u) << "reads may go direct";
    EXPECT_EQ(g_Accesses, 0u) << "the handler asks to hear of writes only";
    EXPECT_EQ(PhyMemPrepareGuestAccess(kPage, range, &PageInfo(kPage), 1), 0u);
    EXPECT_EQ(g_Accesses, PHY_ACCESS_DIRECT_NOTICE);
    g_Result = PHY_HANDLER_RESULT_DISARM;
    EXPECT_EQ(PhyMemPrepareGuestAccess(kPage, range, &PageInfo(kPage), 1), 1u) << "the handler gave it up";
}

// A removed handler keeps its link while other VCPUs may walk past it, and
// goes back to its list once every running VCPU passed its run loop.
TEST_F(PhyPageHandlerT, RemovedHandlersStayWalkableUntilTheGracePeriodEnds)
{
    PhyMemRegisterPageHandler(kPage, kKey, 1, 0, Callback, 0, 0, 0, 0x100);
    PhyMemRegisterPageHandler(kPage, kKey, 2, 0, Callback, 0, 0, 0, 0x100);   // head of the chain
    PhyPageHandler* removed = PhyMemFindPageHandler(kPage, kKey, 2, 0);
    PhyPageHandler* next = PhyMemFindPageHandler(kPage, kKey, 1, 0);
    MonState.SmpData.uRunningMask = 0x3;
    VcpuCountHot = 2;
    PhyMemUnregisterPageHandler(kPage, kKey, 2, 0, 0x100);
    EXPECT_EQ(PageInfo(kPage).pHandlers, &next->Link);
    EXPECT_EQ(removed->Link.pNext, &next->Link) << "a walker standing on it goes on";
    PhyMemQuiescentPoint();
    EXPECT_EQ(removed->Link.pNext, &next->Link);
    SpawnVcpu(1, [] { PhyMemQuiescentPoint(); });
    JoinVcpus();
    EXPECT_TRUE(TestHost::FilledWith(removed, LOOKASIDE_FREE_FILL, sizeof *removed));
}

TEST_F(PhyPageHandlerT, PagesTheHostChangedTellTheirHandlers)
{
    PhyMemRegisterPageHandler(kPage, kKey, 1, PHY_PAGE_WRITE_PROTECT, Callback, 0, PHY_HANDLER_ARMED, 0, 0x1000);
    u32 swaps[2] = {kPage, 0x10};
    ASSERT_EQ(ByteRingWrite(DirtyRing(), swaps, sizeof swaps), sizeof swaps);
    g_Result = PHY_HANDLER_RESULT_DISARM;
    PhyMemProcessClearPageQueue();
    EXPECT_EQ(g_Accesses, 0xFFu) << "one call, access 0xffffffff";
    EXPECT_FALSE(PageInfo(kPage).uFlags & PHY_PAGE_WRITE_PROTECT);
    EXPECT_EQ(DirtyRing()->uReadPos, 8u);

    u8 partial[2] = {1, 2};
    ByteRingWrite(DirtyRing(), partial, sizeof partial);
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PhyMemProcessClearPageQueue(); }).message, "PANIC@33.1");
}

// A host device's DMA (the disk and network workers write guest RAM
// through the memory worker) into a watched page: the watch hears of it
// when the monitor next dispatches the event word, ahead of the device's
// completion, and sees the new bytes; one report a page while it is unread.
TEST_F(PhyPageHandlerT, HostDmaReachesTheWriteWatchAfterItsBytes)
{
    constexpr u32 watch = PHY_PAGE_HOST_PROTECT | PHY_PAGE_WRITE_PROTECT;
    PhyMemRegisterPageHandler(kPage, kKey, 1, watch, SeeBytes, 0, PHY_HANDLER_ARMED, 0, 0x1000);
    ASSERT_TRUE(Bit(ProtectionBitmap(), kPage));
    const std::vector<u8> code = {0x90, 0x90, 0xEB, 0xFE};
    ASSERT_TRUE(worker_->GuestWrite(u64(kPage) * PAGE_SIZE + 0x10, code.data(), 4));
    ASSERT_TRUE(worker_->GuestWrite(u64(kPage) * PAGE_SIZE + 0x800, code.data(), 4));
    ASSERT_TRUE(worker_->GuestWrite(u64(kPage + 1) * PAGE_SIZE, code.data(), 4));   // not watched
    EXPECT_TRUE(g_Seen.empty()) << "nothing before the monitor takes the report";
    EXPECT_EQ(DirtyRing()->uCommittedPos, 4u);

    AsyncEvents() |= 1ull << 9;   // a bit no device claims: the dispatch's own work runs
    AsyncEventDispatch();
    EXPECT_EQ(g_Seen, std::vector<std::vector<u8>>{code});
    EXPECT_EQ(DirtyRing()->uReadPos, 4u);
}

// More changed pages than the ring holds: the last entry becomes the mark
// for every protected page, and the pages that found the ring full are
// told with the rest.
TEST_F(PhyPageHandlerT, AFullRingOfHostChangesTellsEveryProtectedPage)
{
    constexpr u32 watch = PHY_PAGE_HOST_PROTECT | PHY_PAGE_WRITE_PROTECT;
    const u32 entries = DirtyRing()->uSize / 4;
    for (u32 p = 0; p < entries + 2; p++)
        PhyMemRegisterPageHandler(0x1000 + p, kKey, 1, watch, SeeBytes, 0, PHY_HANDLER_ARMED, 0, 0x1000);
    const u8 byte = 0xCC;
    for (u32 p = 0; p < entries + 2; p++)
        ASSERT_TRUE(worker_->GuestWrite(u64(0x1000 + p) * PAGE_SIZE + 0x10, &byte, 1));
    EXPECT_EQ(DirtyRing()->uCommittedPos, DirtyRing()->uSize) << "full, the last entry the mark";
    u32 last;
    std::memcpy(&last, ByteRingData(DirtyRing()) + DirtyRing()->uSize - 4, 4);
    EXPECT_EQ(last, PHY_DIRTY_PROTECTED_ALL);

    PhyMemProcessClearPageQueue();
    // Each page before the mark once, then every protected page once more.
    EXPECT_EQ(g_Seen.size(), (entries - 1) + (entries + 2));
    for (const auto& seen : g_Seen)
        EXPECT_EQ(seen[0], 0xCC);
}

} // namespace
