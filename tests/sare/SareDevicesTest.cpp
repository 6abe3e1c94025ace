// The devices' state tables: every row names its table and the devices'
// table of the image holds each one; a device's registers, embedded arrays
// and running timers come back from an image after the guest changed them
// (the timer queued once, at its saved expiry, on the loaded virtual time);
// loaded values that would index past a device's arrays fail the load.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareObsolete.h"
#include "Core/Sare/SareTables.h"
#include "Core/Sare/SareTimer.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Input/KbdMouRow.h"
#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceNoState.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Emulation/Mainboard/PitRow.h"
#include "Emulation/Mainboard/SmcRow.h"
#include "Emulation/Comm/SerialRow.h"
#include "Emulation/Comm/ParPortRow.h"
#include "Core/Time/RealTime.h"
#include "Emulation/Storage/FdcRow.h"
#include "sare/SareFixture.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "time/GuestTimeFixture.h"

using namespace Mon;
using namespace SareTest;

namespace {

TEST(SareDeviceTables, EveryRowsTableStandsInTheDevicesTable)
{
    for (uint32_t i = 0; i < g_uDeviceCount; i++) {
        const DeviceDesc& row = g_DeviceTable[i];
        SCOPED_TRACE(row.pszName);
        ASSERT_NE(row.pSareItems, nullptr);
        if (row.pSareItems == g_SareNoState) {
            EXPECT_EQ(row.uSareItemCount, 0u);
            continue;
        }
        EXPECT_EQ(row.pSareItems[row.uSareItemCount + 1].iType, (uint32_t)LastElem);
        // In the devices' table, or (the AHCI controller's) a subsystem of
        // the main table at a place of its own.
        uint32_t places = 0;
        for (const SareItem* table : {g_Emulate_StorageSys, g_SuspendMonSys[1].pData.pTable})
            for (uint32_t p = 1; table[p].iType != LastElem; p++)
                if (table[p].pData.pTable == row.pSareItems) {
                    places++;
                    EXPECT_EQ(table[p].uSize, row.uSareItemCount);
                }
        EXPECT_EQ(places, 1u);
    }
}

class SareDevices : public GuestTimeFixture {
protected:
    void SetUp() override
    {
        TestHost::InstallPagePool();
        StartGuestTime(1);
        DevIrqLinesReset();
        IoPortTableReset();
        DeviceStart(PIC_ROW);
        IOAPICInit();
        DeviceStart(PIT_ROW);
        g_SareVerbose = 0;
    }
    void TearDown() override
    {
        for (PIT_CHANNEL& ch : g_PitState.aPitChannel)
            StopTimer(&ch.PitTimer);
        IoPortTableReset();
        DevIrqLinesReset();
        g_PitState = {};
        g_PicState = {};
        g_IoApicState = {};
        GuestTimeFixture::TearDown();
    }

    static void Out(uint16_t port, uint8_t value)
    {
        uint32_t v = value;
        IoPortWrite(port, 1, &v, 1);
    }
    // Mode m on counter 0 with the count, low byte then high byte.
    static void Program(uint8_t mode, uint16_t count)
    {
        Out(0x43, (uint8_t)(0x30 | mode << 1));
        Out(0x40, (uint8_t)count);
        Out(0x40, (uint8_t)(count >> 8));
    }
    // How often the timer is linked into the list.
    uint32_t Queued(const SysTimer* t)
    {
        uint32_t n = 0;
        for (ListLink* l = Timers().TimerList.pNext; l != &Timers().TimerList; l = l->pNext)
            n += l == &t->QueueLink;
        return n;
    }

    Tables tables;
    LogCapture log;
};

// The PICs (plain records) and the PIT (an embedded array of channels with
// a timer each, and the late ticks): the guest reprograms both after the
// save; the load brings the registers back and the channel's timer runs
// again at its saved expiry, on the virtual time the image carries.
TEST_F(SareDevices, RegistersArraysAndTimersComeBackAfterTheGuestChangedThem)
{
    const SareItem* root = tables.Root(tables.Make({
        Tables::Sub("timers", g_SystemTimersSys),
        Tables::Sub("pic", g_Emulate_PicState),
        Tables::Sub("pit", g_Emulate_PitState),
    }));
    Out(0x21, 0xB8);
    Out(0xA1, 0x3C);
    Program(2, 11932);
    StepThroughTimers(Vt() + 2500);
    g_PitState.uLateTicks = 3;      // edges that found IRQ 0 still waiting
    const PitStateRecord pit = g_PitState;
    const PicStateRecord pic = g_PicState;
    const uint64_t savedVt = Vt();
    const SysTimer& timer = g_PitState.aPitChannel[0].PitTimer;
    ASSERT_TRUE(TimerIsQueued(&timer));
    const uint64_t expiry = timer.ExpirationTime;

    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(root, image)) << log.Text();

    Out(0x21, 0x01);
    Out(0xA1, 0xFE);
    Program(3, 23864);
    StepThroughTimers(Vt() + 40000);
    Out(0x43, 0x70);        // counter 1 mode 0: its count waits for the guest
    ASSERT_NE(g_PitState.aPitChannel[0].InCounter, pit.aPitChannel[0].InCounter);
    ASSERT_EQ(g_PitState.uLateTicks, 0u) << "a new mode drops the kept ticks";

    ASSERT_TRUE(Load(root, image)) << log.Text();
    EXPECT_EQ(std::memcmp(&g_PicState, &pic, sizeof pic), 0);
    EXPECT_EQ(Vt(), savedVt);
    for (uint32_t c = 0; c < PIT_CHANNELS; c++) {
        SCOPED_TRACE(c);
        const PIT_CHANNEL &now = g_PitState.aPitChannel[c], &was = pit.aPitChannel[c];
        EXPECT_EQ(now.Mode, was.Mode);
        EXPECT_EQ(now.cModeLatch, was.cModeLatch);
        EXPECT_EQ(now.InCounter, was.InCounter);
        EXPECT_EQ(now.Flags, was.Flags);
        EXPECT_EQ(now.CntTimeStamp, was.CntTimeStamp);
        EXPECT_EQ(now.PitTimer.Flags, was.PitTimer.Flags);
        EXPECT_EQ(now.PitTimer.InitCounter, was.PitTimer.InitCounter);
        EXPECT_EQ(Queued(&now.PitTimer), TimerIsQueued(&was.PitTimer) ? 1u : 0u);
    }
    EXPECT_EQ(g_PitState.ucControlWord, pit.ucControlWord);
    EXPECT_EQ(g_PitState.uLateTicks, pit.uLateTicks);
    EXPECT_EQ(timer.ExpirationTime, expiry);

    // The list stays in expiry order with the timer in it, and it fires
    // when its saved expiry comes.
    for (ListLink* l = Timers().TimerList.pNext; l->pNext != &Timers().TimerList; l = l->pNext)
        EXPECT_LE(LIST_ELEMENT(l, SysTimer, QueueLink)->ExpirationTime,
                  LIST_ELEMENT(l->pNext, SysTimer, QueueLink)->ExpirationTime);
    const uint32_t irr = g_PicState.PicMaster.cRegIRR;
    StepThroughTimers(expiry + 10);
    EXPECT_NE(g_PicState.PicMaster.cRegIRR & 1, irr & 1 ? 2 : 0) << "IRQ 0 rose";
    EXPECT_GT(timer.ExpirationTime, expiry) << "the periodic timer went on";
}

// A value the guest could never have written that would index past a
// device's arrays: the load fails with the table named, and nothing
// aborts.
TEST_F(SareDevices, LoadedIndicesOutOfRangeFailTheLoad)
{
    struct Case {
        const char* what;
        const SareItem* table;
        std::function<void()> corrupt;
        std::function<void()> repair;
    } cases[] = {
        {"keyboard FIFO head", g_Emulate_KbdMouState, [] { g_KbdMouState.Controller.cHead = KBD_FIFO_ENTRIES; },
         [] { g_KbdMouState.Controller.cHead = 0; }},
        {"keyboard FIFO tail", g_Emulate_KbdMouState, [] { g_KbdMouState.Controller.cTail = 0xFF; },
         [] { g_KbdMouState.Controller.cTail = 0; }},
        {"floppy command index", g_Emulate_FdcState, [] { g_FdcState.cCmdInd = FDC_COMMAND_BYTES + 1; },
         [] { g_FdcState.cCmdInd = 0; }},
        {"floppy result length", g_Emulate_FdcState, [] { g_FdcState.cCmdResLen = 0xFF; },
         [] { g_FdcState.cCmdResLen = 0; }},
        {"PIT count above 0x10000", g_Emulate_PitState, [] { g_PitState.aPitChannel[1].InCounter = 0x10001; },
         [] { g_PitState.aPitChannel[1].InCounter = 0x10000; }},
        {"PIC acknowledge input", g_Emulate_PicState, [] { g_PicState.PicSlave.Irq = 8; },
         [] { g_PicState.PicSlave.Irq = 0; }},
        {"embedded controller command index", g_Emulate_AcpiEcState,
         [] { g_AcpiEcState.CmdByteIndex = sizeof g_AcpiEcState.CmdBuffer + 1; },
         [] { g_AcpiEcState.CmdByteIndex = 0; }},
        {"SMC value length", g_Emulate_SmcState, [] { g_SmcState.Entry[3].ValLen = SMC_VALUE_BYTES + 1; },
         [] { g_SmcState.Entry[3].ValLen = 0; }},
        {"SMC entry count", g_Emulate_SmcState, [] { g_SmcState.MaxEntry = SMC_MAX_ENTRIES + 1; },
         [] { g_SmcState.MaxEntry = 0; }},
        {"SMC current entry", g_Emulate_SmcState,
         [] {
             g_SmcState.MaxEntry = 2;
             g_SmcState.CurrEntry = &g_SmcState.Entry[5];
         },
         [] {
             g_SmcState.MaxEntry = 0;
             g_SmcState.CurrEntry = nullptr;
         }},
        {"PCI function count", g_Emulate_PCI, [] { g_PciBus.DevicesCounter += 40; },
         [] { g_PciBus.DevicesCounter -= 40; }},
        {"periodic timer of period 0", g_Emulate_PitState,
         [] {
             g_PitState.aPitChannel[2].PitTimer.Flags = SYSTIMER_QUEUED | SYSTIMER_PERIODIC;
             g_PitState.aPitChannel[2].PitTimer.InitCounter = 0;
         },
         [] { g_PitState.aPitChannel[2].PitTimer.Flags = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SareItem* root = tables.Root(tables.Make({Tables::Sub("device", c.table)}));
        std::vector<uint8_t> good, bad;
        // Room for the PCI functions' configuration spaces; the save's
        // callbacks run.
        constexpr uint32_t size = 0x40000, flags = SARE_SELECT | SARE_PHASE_BEFORE_SUSPEND;
        ASSERT_TRUE(Save(root, good, size, flags)) << log.Text();
        c.corrupt();
        const bool saved = Save(root, bad, size, flags);
        c.repair();
        ASSERT_TRUE(saved) << log.Text();
        EXPECT_FALSE(Load(root, bad));
        EXPECT_TRUE(Load(root, good)) << log.Text();
    }
}

// PIT channels of older images: before the state word, the nine saved
// words become it and the channel's timer runs one-shot at its saved
// expiry; a saved period makes the timer periodic (from the state word
// on); a saved counter is the timer's time left; before a stopped
// channel kept its count, the count comes from the timer's time left
// (twice that in mode 3), and one the PIT cannot hold fails the resume.
TEST_F(SareDevices, OlderImagesPitChannelsAreConverted)
{
    Saved<SareSnapshot> snapshot(g_Snapshot);
    const SareItem* root = tables.Root(tables.Make({
        Tables::Sub("pit", g_Emulate_PitState),
        Tables::Sub("obsolete", g_SaReObsoleteStuff),
    }));
    struct Case {
        const char* what;
        u32 version;
        u32 ch0[11];             // channel 0's obsolete words, in the image's order
        u64 ch2Left;             // channel 2 stopped with this time left
        bool resumes;
        u32 flags0;              // channel 0's state word after, or 0: as saved
        u64 expiry0;             // channel 0's expiry from the load's time, or 0: as saved
        u32 count2;              // channel 2's count after, or 0: as saved
    } cases[] = {
        // period, counter, in-wait, out-wait, latched, status, mode/BCD, gate, out, active, zeroed
        {"state words", 0x3003d, {0, 0, 1, 0, 0, 0, 0, 1, 5, 1, 0}, 0, true, 0x2E1, 0, 0},
        {"state word of its own", 0x3003e, {0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0}, 0, true, 0, 0, 0},
        {"saved counter", 0x3007a, {0, 7000}, 0, true, 0, 7000, 0},
        {"saved period", 0x3007a, {5000}, 0, true, 0, 0, 0},
        {"saved period before the state word", 0x3003d, {5000}, 0, true, PIT_COUNT_WRITTEN, 0, 0},
        {"count from the time left", 0x3003c, {}, 10000, true, PIT_COUNT_WRITTEN, 0, 23862},
        {"count past the PIT's", 0x3003c, {}, 60000, false, 0, 0, 0},
    };
    // A converted state word may lack the gate: each case starts from the
    // start-up's channel.
    const u32 startFlags = g_PitState.aPitChannel[0].Flags;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_PitState.aPitChannel[0].Flags = startFlags;
        Program(2, 11932);
        PIT_CHANNEL& ch0 = g_PitState.aPitChannel[0];
        PIT_CHANNEL& ch2 = g_PitState.aPitChannel[2];
        ch2.Mode = 3;
        ch2.InCounter = 0x1234;
        ch2.PitTimer.ExpirationTime = c.ch2Left;
        SaReObsoleteStuff = {};
        static_assert(sizeof c.ch0 == sizeof(SareObsoletePit));
        memcpy(&SaReObsoleteStuff.Pit[0], c.ch0, sizeof c.ch0);
        std::vector<uint8_t> image;
        ASSERT_TRUE(Save(root, image)) << log.Text();
        ASSERT_EQ(Queued(&ch0.PitTimer), 1u);
        const u32 savedFlags = ch0.Flags;
        const u64 savedExpiry = ch0.PitTimer.ExpirationTime;

        SaReObsoleteStuff = {};
        g_Snapshot.m_iSavFileVersionSoft = c.version;
        const u64 loadTime = Vt();
        EXPECT_EQ(Resume(root, image), c.resumes) << log.Text();
        if (!c.resumes)
            continue;
        EXPECT_EQ(ch0.Flags, c.flags0 ? c.flags0 : savedFlags);
        EXPECT_EQ(ch0.PitTimer.ExpirationTime, c.expiry0 ? loadTime + c.expiry0 : savedExpiry);
        EXPECT_EQ(Queued(&ch0.PitTimer), 1u) << log.Text();
        EXPECT_EQ((ch0.PitTimer.Flags & SYSTIMER_PERIODIC) != 0,
                  c.ch0[0] && c.version >= SARE_SOFT_PIT_STATE_WORD);
        if (c.ch0[0]) {
            EXPECT_EQ(ch0.PitTimer.InitCounter, c.ch0[0]);
        }
        EXPECT_EQ(ch2.InCounter, c.count2 ? c.count2 : 0x1234u);
        EXPECT_FALSE(TimerIsQueued(&ch2.PitTimer));
    }
}

// Timers the devices' and the watchdog's tables carry: each running one
// comes back from the image queued once at its saved expiry (with the
// watchdog's armed flag); a machine that never set the timer up (its
// feature is off here) loads the image and leaves the timer stopped.
class SareTimers : public GuestTimeFixture {};

TEST_F(SareTimers, RunningTimersComeBackQueuedAtTheirExpiry)
{
    StartGuestTime(2);
    SystemTimersState& s = Timers();
    const SysTimerFunc callback = [](uint64_t, uint64_t) { return 0u; };
    struct Case {
        const char* what;
        const SareItem* table;
        SysTimer* timer;
        volatile uint32_t* flag;        // saved beside it, or null
    } cases[] = {
        {"WatchdogTimer1", g_SystemTimersSys, &s.Vcpu[1].WatchdogTimer, &s.Vcpu[1].bWatchdogArmed},
        {"ComPostInterrupt", g_Emulate_SerialState, &g_Uart[2].post_irq_timer, nullptr},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysTimer& t = *c.timer;
        InitTimer(&t, callback, 1, 50000, c.what);
        if (c.flag)
            *c.flag = 1;
        StartTimer(&t, 30000, 0);
        const uint64_t expiry = t.ExpirationTime;
        Tables tables;
        const SareItem* root = tables.Root(tables.Make({Tables::Sub("table", c.table)}));
        std::vector<uint8_t> image;
        ASSERT_TRUE(Save(root, image)) << log.Text();

        StopTimer(&t);
        if (c.flag)
            *c.flag = 0;
        ASSERT_TRUE(Load(root, image)) << log.Text();
        if (c.flag)
            EXPECT_EQ(*c.flag, 1u);
        EXPECT_TRUE(TimerIsQueued(&t));
        EXPECT_EQ(t.ExpirationTime, expiry);
        uint32_t links = 0;
        for (ListLink* l = s.TimerList.pNext; l != &s.TimerList; l = l->pNext)
            links += l == &t.QueueLink;
        EXPECT_EQ(links, 1u);

        StopTimer(&t);
        t.TimerFunc = nullptr;
        EXPECT_TRUE(Load(root, image)) << log.Text();
        EXPECT_FALSE(TimerIsQueued(&t));
        EXPECT_TRUE(log.Contains(std::string("Timer ") + c.what + ": not set up here, left stopped")) << log.Text();
        t.TimerFunc = callback;
    }
}

// Host-time timers: one running at the save runs again after the load for
// its period, one stopped at the save is stopped by the load.
TEST_F(SareTimers, AHostTimeTimerThatRanRunsAgainAfterTheLoad)
{
    StartGuestTime(1);
    RTimer& t = g_ParPortState.aLpt[1].WaitTimer;
    RTimerInit(&t, [](uint64_t) {}, 1, 0, "ParPortTimer");
    RTimerStart(&t, 2000000);
    Tables tables;
    const SareItem* root = tables.Root(tables.Make({Tables::Sub("lpt", g_Emulate_ParPortState)}));
    std::vector<uint8_t> running, stopped;
    LogCapture log;
    ASSERT_TRUE(Save(root, running)) << log.Text();
    RTimerStop(&t);
    ASSERT_TRUE(Save(root, stopped)) << log.Text();

    ASSERT_TRUE(Load(root, running)) << log.Text();
    EXPECT_TRUE(t.Flags & RTIMER_STARTED);
    EXPECT_EQ(t.uPeriod, 2000000u);
    ASSERT_TRUE(Load(root, stopped)) << log.Text();
    EXPECT_FALSE(t.Flags & RTIMER_STARTED);
}

} // namespace
