// The working set: its settings and timer, the scan that ages pages from
// the active to the inactive and idle lists, the releases that give idle
// pages back first, the host's shrink request, the bitmap of the pages in
// use and the report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/Ws.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/Time/RealTime.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

constexpr u64 kNone = PHY_NO_HOST_PAGE;

class WsT : public PhyMemFixture {
protected:
    WS& Ws() { return MonState.PhyMemMan.Ws; }
    u8 ListOf(u32 swap) { return SwapPageList(&Record(swap)); }
    // The swap indices on a list, head first.
    std::vector<u32> Members(u32 list)
    {
        std::vector<u32> out;
        ListLink* head = &Ws().Lists[list].Head;
        for (ListLink* l = head->pNext; l != head; l = l->pNext)
            out.push_back(PpSwapIndexOf(LIST_ELEMENT(l, SwapPageInfo, Links)));
        return out;
    }
    // Fetched pages the guest has not used since: no accessed bit was
    // harvested from a mapping of them (guest memory starts with it set).
    void Fetch(u32 first, u32 count)
    {
        for (u32 s = first; s < first + count; s++) {
            ASSERT_NE(PpLockSwapPageForAccess(s, 0), kNone);
            PhyMemForEachSwapMapping(
                s,
                [](PhyMemRange* range, u32 page, void*) {
                    GetPhyPageInfoInRange(page, range)->uFlags &= ~PHY_PAGE_ACCESSED;
                    return 0u;
                },
                nullptr);
        }
    }
    // One "WsTimer" tick whose scan a VCPU then takes.
    void Tick()
    {
        WsTimerCallback(0);
        WsProcessScanRequest();
    }
    u32 Shared(u32 list)
    {
        const u32 counts[3] = {Header().uActivePages, Header().uInactivePages, Header().uIdlePages};
        return counts[list];
    }

    Saved<i32> logLevel_{g_LogLevel};
};

TEST_F(WsT, SettingsTimerAndIdleThreshold)
{
    Start({});
    struct Case {
        const char* settings;
        bool locked;
        u32 scanPeriod, idleThreshold;
        bool timer;
        const char* log;
    } cases[] = {
        {"", false, 10, 60, true, nullptr},
        {"kernel.ws.idle_threshold=3000", false, 10, 255, true, "ws: idle threshold was trimmed to 2550\n"},
        {"kernel.ws.idle_threshold=5", false, 10, 0, true, nullptr},
        {"kernel.ws.scan_period=0", false, 0, 0, false, nullptr},
        {"kernel.ws.scan_pages=0", false, 10, 0, false, nullptr},
        {"", true, 0, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        RTimerStop(&Ws().Timer);
        SystemFlagsSet(c.settings, u32(std::strlen(c.settings)));
        MonState.Param.uLockWholeMem = c.locked;
        LogCapture cap;
        ASSERT_EQ(WsInit(), 1u);
        EXPECT_EQ(Ws().uScanPeriod, c.scanPeriod) << c.settings;
        EXPECT_EQ(Ws().uIdleThreshold, c.idleThreshold) << c.settings;
        EXPECT_EQ((Ws().Timer.Flags & RTIMER_STARTED) != 0, c.timer) << c.settings;
        if (c.timer) {
            EXPECT_EQ(Ws().Timer.uPeriod, c.scanPeriod * 1000000);
        }
        EXPECT_EQ(std::string(Ws().Timer.name), "WsTimer");
        EXPECT_EQ(cap.Contains("trimmed"), c.log != nullptr) << c.settings;
        if (c.log) {
            EXPECT_TRUE(cap.Contains(c.log));
        }
    }
    MonState.Param.uLockWholeMem = 0;
}

TEST_F(WsT, AScanAgesUnusedPagesAndIdleAgingFollows)
{
    Start({.settings = "kernel.pp.prefetch_pages=1,kernel.ws.idle_threshold=20"});
    ASSERT_EQ(Ws().uIdleThreshold, 2u);
    Fetch(0x1000, 4);
    ASSERT_NE(PpLockSwapPage(0x1001, 0), kNone);     // a locked page always stays
    ASSERT_NE(PpLockSwapPage(0x1003, 0), kNone);

    WsTimerCallback(0);   // the first tick only asks for a scan
    EXPECT_EQ(Members(WS_LIST_ACTIVE).size(), 4u);
    WsProcessScanRequest();
    EXPECT_EQ(Members(WS_LIST_ACTIVE), (std::vector<u32>{0x1001, 0x1003})) << "in their order";
    EXPECT_EQ(Members(WS_LIST_INACTIVE), (std::vector<u32>{0x1000, 0x1002}));
    EXPECT_EQ(Record(0x1000).uLastPeriod, 1);
    EXPECT_EQ(Shared(WS_LIST_ACTIVE), 2u);
    EXPECT_EQ(Shared(WS_LIST_INACTIVE), 2u);
    WsProcessScanRequest();
    EXPECT_EQ(Members(WS_LIST_INACTIVE).size(), 2u) << "one scan per tick";

    // The scan starts where the last one stopped: pages that stayed go to
    // the tail, behind the ones not examined.
    Fetch(0x1004, 2);
    Ws().uScanPages = 2;
    Tick();
    EXPECT_EQ(Members(WS_LIST_ACTIVE), (std::vector<u32>{0x1004, 0x1005, 0x1001, 0x1003}));
    EXPECT_EQ(Members(WS_LIST_INACTIVE), (std::vector<u32>{0x1000, 0x1002})) << "not old enough to idle";
    Tick();
    EXPECT_EQ(Members(WS_LIST_IDLE), (std::vector<u32>{0x1000, 0x1002}));
    EXPECT_EQ(Members(WS_LIST_INACTIVE), (std::vector<u32>{0x1004, 0x1005}));
    EXPECT_EQ(Shared(WS_LIST_IDLE), 2u);

    // At or below the host's minimum only the inactive pages age.
    Header().iWsMin = 2;
    Tick();
    Tick();
    EXPECT_EQ(Members(WS_LIST_ACTIVE), (std::vector<u32>{0x1001, 0x1003}));
    EXPECT_EQ(Members(WS_LIST_IDLE).size(), 4u);
    // Any use brings a page back.
    Fetch(0x1000, 1);
    EXPECT_EQ(ListOf(0x1000), WS_LIST_ACTIVE);
    EXPECT_EQ(Shared(WS_LIST_IDLE), 3u);
}

TEST_F(WsT, TheHostsShrinkRequestTakesIdlePagesFirstAndNeverLockedOnes)
{
    Start({.settings = "kernel.pp.prefetch_pages=1,kernel.ws.idle_threshold=0"});
    Fetch(0x2000, 1);
    Tick();
    Tick();   // 0x2000 idle
    Fetch(0x2001, 1);
    Tick();   // 0x2001 inactive
    Fetch(0x2002, 2);
    ASSERT_NE(PpLockSwapPage(0x2003, 0), kNone);
    ASSERT_EQ(ListOf(0x2000), WS_LIST_IDLE);
    ASSERT_EQ(ListOf(0x2001), WS_LIST_INACTIVE);

    // The request arrives through the event word.
    worker_->RequestShrink(2);
    AsyncEventDispatch();
    EXPECT_EQ(AsyncEvents() & ASYNC_EVENT_WS_SHRINK, 0u);
    EXPECT_EQ(worker_->Released(), (std::vector<u32>{0x2000, 0x2001}));
    EXPECT_EQ(i32(Header().iShrinkRequest), 0);

    LogCapture cap;
    worker_->RequestShrink(3);
    WsCheckForChanges();
    EXPECT_EQ(worker_->Released(), (std::vector<u32>{0x2000, 0x2001, 0x2002}));
    EXPECT_NE(Record(0x2003).uHostPage, 0u);
    EXPECT_TRUE(cap.Contains("[WS] Cannot swapout 3 pg (min=0, used_guest=2,used_vmm=0)\n"));
    EXPECT_TRUE(cap.Contains("WsCheckForChanges failed to swap out enough pages 3, 2\n"));

    // Nothing for 0; a negative request is only logged (level 3); more
    // than the guest has is reported and still attempted.
    g_LogLevel = 3;
    worker_->RequestShrink(0);
    WsCheckForChanges();
    worker_->RequestShrink(-4);
    WsCheckForChanges();
    EXPECT_TRUE(cap.Contains("[ws]: free -4 pages\n"));
    worker_->RequestShrink(50);
    WsCheckForChanges();
    EXPECT_TRUE(cap.Contains("[WS] Cannot swapout 50 pg (min=0, used_guest=1,used_vmm=0)\n"));
    EXPECT_EQ(GuiCodes(), (std::vector<u32>{0x80000537, 0x80000537}));
    EXPECT_TRUE(cap.Contains("WsFree failed. 50 pages left unfreed\n"));
    EXPECT_TRUE(cap.Contains("mon.info.ws period: "));
    EXPECT_EQ(worker_->Released().size(), 3u);
}

TEST_F(WsT, TheBitmapOfPagesInUse)
{
    Start({.settings = "kernel.pp.prefetch_pages=1,kernel.ws.idle_threshold=0"});
    Fetch(0x3000, 2);
    Tick();   // both inactive
    Fetch(0x3001, 1);
    LogCapture cap;
    WsSaveBitmap();
    EXPECT_EQ(cap.Text(), "WsSaveBitmap finished. Saved 2 of 16384 pages (1 active, 1 inactive, 0 idle)\n");
    EXPECT_TRUE(Bit(WsBitmap(), 0x3000) && Bit(WsBitmap(), 0x3001));
    EXPECT_FALSE(Bit(WsBitmap(), 0x2FFF) || Bit(WsBitmap(), 0x3002));

    // The lists at that save, whatever happened since.
    Tick();
    WsBuildListBitmap(WS_LIST_INACTIVE);
    EXPECT_TRUE(Bit(WsBitmap(), 0x3000));
    EXPECT_FALSE(Bit(WsBitmap(), 0x3001));

    // Locked guest memory: every page is marked, nothing is logged.
    MonState.Param.uLockWholeMem = 1;
    WsSaveBitmap();
    EXPECT_TRUE(TestHost::FilledWith(WsBitmap(), 0xFF, 16384 / 8));
    EXPECT_EQ(cap.Text(), "WsSaveBitmap finished. Saved 2 of 16384 pages (1 active, 1 inactive, 0 idle)\n");
    EXPECT_EQ(TestHost::RunCatchingAbort([] { WsFreeBatch(); }).message, "PANIC@43.5");
    MonState.Param.uLockWholeMem = 0;

    // A reset gives back what the guest used.
    cap.Text();
    WsResetSwap();
    EXPECT_TRUE(cap.Contains("[WsResetSwap] reseted 2 pages of 2 pages\n"));
    EXPECT_EQ(Header().iUsedGuest, 0);
}

TEST_F(WsT, TheReport)
{
    Start({.settings = "kernel.pp.prefetch_pages=1"});
    Fetch(0x1000, 3);
    Header().iWsMin = 0x100;
    Header().iWsMax = 0x4000;
    Header().iBalloonActual = 5;
    Header().iBalloonTarget = 7;
    Header().iBalloonMin = 1;
    Header().iBalloonMax = 9;
    MonState.PhyMemMan.uBalloonPeak = 8;
    LogCapture cap;
    WsPrintInfo();
    EXPECT_EQ(cap.Text(), "mon.info.ws period: 10 scan: 256 idle_thr: 600\n"
                          "            min: 256(1) max: 16384(64) limit: 1073741824(4194304)\n"
                          "            used_guest: 3(0) used_vmm: 0(0)\n"
                          "            not_in_ws: 0(0) active: 3(0) inactive: 0(0) idle: 0(0)\n"
                          "mon.info.balloon: actual 5, target 7 (min=1, max=9, peak=8)\n");
}

} // namespace
