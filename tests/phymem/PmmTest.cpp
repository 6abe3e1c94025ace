// The physical memory manager against the host's worker: block sizes,
// joining a loading block, giving pages back and discarding them, and the
// answers of a host that refuses or misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "PhysMem.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"

using namespace Mon;

namespace {

constexpr u64 kNone = PHY_NO_HOST_PAGE;

// SetUp starts nothing here: each test calls Start itself before it uses the manager, because the
// prefetch setting decides how many pages one access brings in.
class PmmT : public PhyMemFixture {
protected:
    // At least one lock request must have reached the worker before this is called, as there is no
    // last element in an empty list.
    Host::PhysMemWorker::LockRequest LastLock() { return worker_->LockRequests().back(); }
    // Counts the calls of one host API so far; comparing the count before and after a step shows
    // whether the step called the host.
    u32 Count(u32 api)
    {
        u32 n = 0;
        for (u32 a : Apis())
            n += a == api;
        return n;
    }
};

TEST_F(PmmT, LockRequestsNeverCrossAGroupOf256NorLeaveGuestRam)
{
    // R = 0x4080 RAM pages, then 0x100 extra pages.
    Start({.ramPages = 0x4080, .extraPages = 0x100, .settings = "kernel.pp.prefetch_pages=16"});
    // Each count is the prefetch of 16 cut at the nearest boundary: 0x1FF is the last page of its
    // group of 256, 0x10F8 has 8 pages left before 0x1100, 0x407D has 3 before the end of RAM at
    // 0x4080, and 0x417E has 2 before the end of the swap pages at 0x4180. The order matters:
    // 0x407D comes before 0x4080, because the page after a block must still be absent when it is
    // checked.
    struct Case {
        u32 swap, count;
    } cases[] = {{0x1000, 16}, {0x1FF, 1}, {0x10F8, 8}, {0x407D, 3}, {0x4080, 16}, {0x417E, 2}};
    for (const Case& c : cases) {
        ASSERT_NE(PpLockSwapPageForAccess(c.swap, 0), kNone) << std::hex << c.swap;
        EXPECT_EQ(LastLock().firstSwap, c.swap);
        EXPECT_EQ(LastLock().count, c.count) << std::hex << c.swap;
        // The whole block becomes resident and leaves its request block, but no page is locked,
        // since the access did not ask for a lock.
        for (u32 k = 0; k < c.count; k++) {
            EXPECT_EQ(Record(c.swap + k).uHostPage, worker_->LockedPage(c.swap + k));
            EXPECT_EQ(Record(c.swap + k).uBlock, SWAP_NO_BLOCK);
            EXPECT_EQ(Record(c.swap + k).uLockCount, 0u);
        }
        // The last case ends at 0x4180, which is no swap page and so has no record to check.
        if (c.swap + c.count < 0x4180) {
            EXPECT_EQ(Record(c.swap + c.count).uHostPage, 0u);
        }
    }
    EXPECT_EQ(PpLockSwapPageForAccess(0x4180, 0), kNone) << "beyond the swap pages";
    // The index refused just above adds nothing to the sum of 46.
    EXPECT_EQ(Header().iUsedGuest, 16 + 1 + 8 + 3 + 16 + 2);

    // Under memory pressure a request locks one page.
    worker_->SetLimits(1 << 20, 0, 2 << 20);
    ASSERT_NE(PpLockSwapPageForAccess(0x2000, 0), kNone);
    EXPECT_EQ(LastLock().count, 1u) << "limit below max";
    // 47 pages are in use by now, so the limit becomes 57; a block of 16 would reach 63, while a
    // single page still fits.
    worker_->SetLimits(Header().iUsedGuest + 10, 0, Header().iUsedGuest + 10);
    ASSERT_NE(PpLockSwapPageForAccess(0x2100, 0), kNone);
    EXPECT_EQ(LastLock().count, 1u) << "a block would pass the limit";
}

TEST_F(PmmT, AVcpuFaultingInsideALoadingBlockJoinsIt)
{
    Start({.vcpus = 2, .settings = "kernel.pp.prefetch_pages=16"});
    std::atomic<int> stage{0};
    // Holds VCPU 0 inside its lock call until VCPU 1 makes its own, so the block is certain to be
    // loading when VCPU 1 faults. Returning false passes the call on to the worker.
    SetApiHook([&](u32 vcpu, u32 api, u8*) {
        if (api == API_PMM_LOCK_PAGE && vcpu == 0 && stage == 0) {
            stage = 1;
            while (stage != 2)
                std::this_thread::yield();
        } else if (api == API_PMM_LOCK_PAGE && vcpu == 1) {
            stage = 2;
        }
        return false;
    });
    // VCPU 1 has to be running before VCPU 0 faults below: that call does not return until VCPU 1
    // has entered the hook.
    SpawnVcpu(1, [&] {
        while (stage != 1)
            std::this_thread::yield();
        EXPECT_NE(PpLockSwapPageForAccess(0x1005, PP_FETCH_LOCK), kNone);
        AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
    });
    EXPECT_NE(PpLockSwapPageForAccess(0x1000, 0), kNone);
    JoinVcpus();

    auto locks = worker_->LockRequests();
    ASSERT_EQ(locks.size(), 2u) << "the joiner sends the same request again";
    for (const auto& l : locks) {
        EXPECT_EQ(l.block, 0u);
        EXPECT_EQ(l.firstSwap, 0x1000u);
        EXPECT_EQ(l.count, 16u);
    }
    // Exactly one of the two requests is answered with pages. The other finds the block already
    // done, so no page is locked twice at the host.
    EXPECT_NE(locks[0].answered, locks[1].answered) << "the block is answered once";
    for (u32 s = 0x1000; s < 0x1010; s++) {
        EXPECT_NE(Record(s).uHostPage, 0u);
        EXPECT_EQ(Record(s).uFlags & SWAP_PAGE_LOADING, 0);
        EXPECT_EQ(Record(s).uBlock, SWAP_NO_BLOCK);
    }
    // Only the joiner asked for a lock, and it holds one on its own page alone.
    EXPECT_EQ(Record(0x1005).uLockCount, 1u);
    // A request of its own from 0x1005 would have covered 0x1005 to 0x1014; joining leaves 0x1010
    // absent.
    EXPECT_EQ(Record(0x1010).uHostPage, 0u) << "the joiner marks nothing more";
    // Both VCPUs have let go of the block, so it can serve another request.
    EXPECT_EQ(Block(0).uUsers, 0u);
    EXPECT_EQ(InFlight()[0], 0u);
}

TEST_F(PmmT, PagesGoBackToTheHostUnlessLocked)
{
    // With a prefetch of one page, locking 0x1000 and 0x1001 leaves 0x1002 absent, which the steps
    // below rely on.
    Start({.settings = "kernel.pp.prefetch_pages=1"});
    u64 locked = PpLockSwapPage(0x1000, 0);
    ASSERT_NE(locked, kNone);
    ASSERT_NE(PpLockSwapPageForAccess(0x1001, 0), kNone);
    std::memcpy(HostBytes(0x1001), "kept", 5);
    PpMarkSwapPageDirty(0x1001);
    EXPECT_EQ(PpIsSwapPageDirty(0x1001), SWAP_PAGE_DIRTY);

    // One record of each kind: locked, resident but unlocked, and absent. Only the second can be
    // given back.
    SwapPageInfo* records[3] = {&Record(0x1000), &Record(0x1001), &Record(0x1002)};
    EXPECT_EQ(PpUnlockPagesToHost(records, 3, 0), 1u);
    EXPECT_EQ(worker_->Released(), std::vector<u32>{0x1001});
    EXPECT_EQ(Record(0x1000).uHostPage, locked) << "a locked page stays";
    EXPECT_EQ(MonState.PhyMemMan.Ws.Lists[WS_LIST_ACTIVE].Head.pPrev, &Record(0x1000).Links) << "at the active tail";
    EXPECT_EQ(Record(0x1001).uHostPage, 0u);
    EXPECT_EQ(Record(0x1001).uState & 0xF, WS_LIST_NONE);
    EXPECT_EQ(PpIsSwapPageDirty(0x1001), 0u) << "written back";
    // The bitmap counts positions in the list that was sent, not in the array passed in: 0x1001 is
    // the second record but the first page released, so its bit is bit 0.
    EXPECT_EQ(Block(0).ReleaseDirty[0] & 0xFF, 0x1u);
    EXPECT_EQ(Header().iUsedGuest, 1);

    // Its contents come back with the page.
    ASSERT_NE(PpLockSwapPageForAccess(0x1001, 0), kNone);
    EXPECT_STREQ(reinterpret_cast<char*>(HostBytes(0x1001)), "kept");

    // Only absent pages: nothing to send.
    u32 before = Count(API_PMM_UNLOCK_PAGE);
    SwapPageInfo* absent[1] = {&Record(0x1002)};
    EXPECT_EQ(PpUnlockPagesToHost(absent, 1, 0), 0u);
    EXPECT_EQ(Count(API_PMM_UNLOCK_PAGE), before);

    // Discarding lists the absent, unlocked pages only.
    SwapPageInfo* discard[2] = {&Record(0x1002), &Record(0x1000)};
    EXPECT_EQ(PpDiscardPagesToHost(discard, 2), 1u);
    EXPECT_EQ(worker_->Discarded(), std::vector<u32>{0x1002});

    // The first unlock takes the count from 1 to 0; one more has no lock to drop and stops the
    // monitor.
    PpUnlockSwapPage(0x1000, 0);
    EXPECT_EQ(TestHost::RunCatchingAbort([] { PpUnlockSwapPage(0x1000, 0); }).message, "PANIC@43.701(0x1000, 0)");
}

// The host's device workers reach guest RAM through the worker: a locked
// page directly, a page the monitor has not locked through the contents the
// host keeps for it, which the monitor finds when it locks the page; a
// range that leaves RAM (the VGA window, past the end) moves nothing.
TEST_F(PmmT, TheHostsWorkersReachGuestRam)
{
    Start({});
    ASSERT_NE(PpLockSwapPageForAccess(0x1000, 0), kNone);
    // The text is 19 bytes with its terminator: the first 6 end page 0x1000 and the other 13 start
    // page 0x1001.
    const char text[] = "by the disk worker";
    // From the last bytes of page 0x1000 into the unlocked page 0x1001.
    const uint64_t at = 0x1000ull * 4096 + 4096 - 6;
    ASSERT_TRUE(worker_->GuestWrite(at, text, sizeof text));
    EXPECT_EQ(std::memcmp(HostBytes(0x1000) + 4096 - 6, text, 6), 0);
    ASSERT_NE(PpLockSwapPageForAccess(0x1001, 0), kNone);
    EXPECT_STREQ(reinterpret_cast<char*>(HostBytes(0x1001)), text + 6);
    char back[sizeof text] = {};
    ASSERT_TRUE(worker_->GuestRead(at, back, sizeof back));
    EXPECT_STREQ(back, text);

    struct Case {
        uint64_t phys;
        uint32_t length;
    };
    // The second and third ranges begin in RAM and leave it after two bytes: 0x9FFFE runs into the
    // window at 0xA0000, and the other passes the end of RAM at page 0x4000. They are refused as a
    // whole.
    const Case outside[] = {{0xA0000, 4}, {0x9FFFE, 4}, {0x4000ull * 4096 - 2, 4}, {0x100000000ull, 4}};
    for (const Case& c : outside) {
        SCOPED_TRACE(c.phys);
        char bytes[4] = {1, 2, 3, 4};
        EXPECT_FALSE(worker_->GuestWrite(c.phys, bytes, c.length));
        EXPECT_FALSE(worker_->GuestRead(c.phys, bytes, c.length));
    }
    EXPECT_TRUE(worker_->GuestRead(0x9FFFC, back, 4)) << "the last bytes below the VGA window";
}

TEST_F(PmmT, ReleasesAreCutTo1024AndCarryTheDirtyBitmap)
{
    Start({.settings = "kernel.pp.prefetch_pages=256"});
    std::vector<SwapPageInfo*> records;
    for (u32 s = 0x1000; s < 0x1000 + 1500; s++) {
        // Page 0x1005 is already resident from the block fetched for 0x1000 when its turn comes,
        // and the dirty request must still mark it.
        ASSERT_NE(PpLockSwapPageForAccess(s, s == 0x1005 ? PP_FETCH_DIRTY : 0), kNone);
        records.push_back(&Record(s));
    }
    // The return value tells the caller how far the release got: 1024 of 1500, so the record at
    // position 1024 keeps its host page and needs another call.
    EXPECT_EQ(PpUnlockPagesToHost(records.data(), 1500, 1), 1024u);
    EXPECT_EQ(worker_->Released().size(), 1024u);
    EXPECT_EQ(Block(0).ReleaseDirty[0], 1u << 5);
    EXPECT_EQ(Block(0).ReleaseDirty[31], 0u);
    EXPECT_NE(Record(0x1000 + 1024).uHostPage, 0u);
}

TEST_F(PmmT, WithoutDirtyTrackingEveryReleasedPageIsWrittenBack)
{
    Start({.settings = "kernel.pp.track_dirty_pages=0,kernel.pp.prefetch_pages=4"});
    // One access brings in 0x1000 to 0x1003, so all three records below are resident.
    ASSERT_NE(PpLockSwapPageForAccess(0x1000, 0), kNone);
    SwapPageInfo* records[3] = {&Record(0x1000), &Record(0x1001), &Record(0x1002)};
    EXPECT_EQ(PpUnlockPagesToHost(records, 3, 0), 3u);
    // The bitmap is filled by whole bytes, so bits 3 to 7 are set although no page in the list
    // belongs to them.
    EXPECT_EQ(Block(0).ReleaseDirty[0], 0xFFu) << "3 / 8 + 1 bytes, all ones";
}

// Device pages have no swap index (0xFFFFFFFF) and reach the dirty marks.
TEST_F(PmmT, DirtyMarksIgnoreIndicesOutsideTheSwapPages)
{
    Start({});
    PpMarkSwapPageDirty(0xFFFFFFFF);
    PpMarkSwapPageDirty(0x4000);
    EXPECT_EQ(PpIsSwapPageDirty(0xFFFFFFFF), 0u);
    EXPECT_EQ(PpIsSwapPageDirty(0x4000), 0u);
    // 0x3FFF is the last swap page, which shows that the bound excludes 0x4000 and nothing below
    // it.
    PpMarkSwapPageDirty(0x3FFF);
    EXPECT_EQ(PpIsSwapPageDirty(0x3FFF), SWAP_PAGE_DIRTY);
}

TEST_F(PmmT, AHostPageBeyond32BitsIsRefused)
{
    Start({.settings = "kernel.pp.prefetch_pages=2"});
    // Answers in the worker's place: it fills in the pages and the status, then clears the
    // in-flight mark, without which the monitor would stop for another reason. Returning true
    // keeps the call from the worker. A retry gets the same answer, so the fault can never
    // succeed.
    SetApiHook([this](u32, u32 api, u8* payload) {
        if (api != API_PMM_LOCK_PAGE)
            return false;
        PmmBlockRequest rq;
        std::memcpy(&rq, payload, sizeof rq);
        // This is 0x100000007; cut to 32 bits it would look like the valid host page 7.
        Block(rq.uBlock).HostPages[0] = (1ull << 32) + 7;
        Block(rq.uBlock).HostPages[1] = 0x1234;
        Block(rq.uBlock).uStatus = 0;
        InFlight()[rq.uBlock] = 0;
        return true;
    });
    LogCapture cap;
    auto r = TestHost::RunCatchingAbort([] { PpLockSwapPageForAccess(0x1000, 0); });
    EXPECT_EQ(r.message, "PANIC@43.10(0, 0, 0, 1073741824)") << "the page stayed absent";
    EXPECT_TRUE(cap.Contains("[PMM] host page 0x100000007 for swap index 0x1000 does not fit the page record\n"));
    EXPECT_EQ(Record(0x1000).uHostPage, 0u);
    EXPECT_EQ(Record(0x1000).uFlags & SWAP_PAGE_LOADING, 0);
    // The pages of a block are judged one by one: the second fits its record and is kept although
    // the first was refused.
    EXPECT_EQ(Record(0x1001).uHostPage, 0x1234u);
    EXPECT_EQ(Block(0).uUsers, 0u);
}

TEST_F(PmmT, ARefusedLockIsRetriedPageByPageThenTheMonitorStops)
{
    Start({.settings = "kernel.pp.prefetch_pages=16"});
    worker_->refuseLocks = true;
    // A value that stands out, so the panic and the log line below show where this count is
    // printed.
    worker_->SetUsedVmm(10);
    LogCapture cap;
    auto r = TestHost::RunCatchingAbort([] { PpLockSwapPageForAccess(0x1000, 0); });
    EXPECT_EQ(r.message, "PANIC@43.10(0, 10, 0, 1073741824)");
    auto locks = worker_->LockRequests();
    // One request for the full block, then five for the faulting page alone, before the monitor
    // gives up.
    ASSERT_EQ(locks.size(), 6u);
    EXPECT_EQ(locks[0].count, 16u);
    for (size_t k = 1; k < locks.size(); k++)
        EXPECT_EQ(locks[k].count, 1u);
    EXPECT_TRUE(cap.Contains("[WS] Cannot get page (min=0, used_guest=0,used_vmm=10)\n"));
    EXPECT_EQ(GuiCodes(), std::vector<u32>{0x80000537});
    EXPECT_EQ(g_PpFreeingVcpu, 0);
}

TEST_F(PmmT, AHostThatLeavesTheRequestInFlightStopsTheMonitor)
{
    Start({.settings = "kernel.pp.prefetch_pages=16"});
    // Returning true without touching the block claims the call as handled while the request stays
    // in flight.
    SetApiHook([](u32, u32 api, u8*) { return api == API_PMM_LOCK_PAGE; });
    LogCapture cap;
    auto r = TestHost::RunCatchingAbort([] { PpLockSwapPageForAccess(0x1000, 0); });
    // The numbers are hexadecimal: swap index 0x1000 and a block of 0x10, that is 16, pages.
    EXPECT_EQ(r.message, "PANIC@43.123(1000,10,0)");
    EXPECT_TRUE(cap.Contains("PANIC@43.123(1000,10,0)\n"));
    EXPECT_EQ(GuiCodes(), std::vector<u32>{0x80010013});
}

} // namespace

// The host moves both working-set bounds while VCPUs read them (lock-all
// keeps them equal, and the preload stops the monitor when they differ):
// a reader never sees one bound moved and the other not, also when the
// move carries into the upper 32 bits.
TEST_F(PmmT, TheWorkingSetBoundsAreReadAsAPair)
{
    Start({.ramPages = 0x400, .extraPages = 0x100});
    const PmmSharedHeader* h = &Header();
    // Equal from the first read on: the fixture's bounds differ.
    worker_->SetLimits(PmmLimit(h), 0x100000000, 0x100000000);
    std::atomic<bool> done{false};
    std::atomic<u64> torn{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed)) {
            // Both bounds must come from this one call; two separate reads could fall on either
            // side of a move and differ without any fault in the pair.
            const PmmWsBoundsPair b = PmmWsBounds(h);
            if (b.iMin != b.iMax)
                torn.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 200000; i++) {
        // The two values differ in both 32-bit halves, so a read that mixed the halves would show
        // up, for example as 0x1FFFFFFFF. The last round is odd and leaves the bounds at
        // 0xFFFFFFFF, so the first page added below carries into the upper half.
        const int64_t bound = (i & 1) ? 0xFFFFFFFF : 0x100000000;
        worker_->SetLimits(PmmLimit(h), bound, bound);
    }
    for (u32 pages = PhyMemRamPages() + 1; pages < PhyMemRamPages() + 2000; pages++)
        EXPECT_TRUE(worker_->GrowRam(pages));
    // The reader loops until it sees this, so it has to be set before the join. After the join its
    // count is final, and relaxed order is enough.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    const PmmWsBoundsPair end = PmmWsBounds(h);
    EXPECT_EQ(end.iMin, end.iMax);
    // The loop above adds 1999 pages, from one past the RAM size to 1999 past it.
    EXPECT_EQ(end.iMin, int64_t{0xFFFFFFFF} + 2000 - 1) << "each page added moved both bounds";
}
