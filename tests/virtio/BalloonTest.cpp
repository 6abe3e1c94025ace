// The virtio memory balloon at 00:0e.0, driven through its register block
// as the guest's driver drives it, with the host's real memory-manager
// worker behind the shared header: the host sets a target, the driver
// inflates pages (they go back to the host) and deflates them, and the
// host sees the size and the driver's readiness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/Tools/Balloon.h"
#include "Emulation/Tools/BalloonState.h"
#include "Platform.h"
#include "support/DebugPort.h"
#include "support/Saved.h"
#include "virtio/VirtioMachine.h"

extern "C" const uint8_t GuestBalloonDriver[], GuestBalloonDriverEnd[];

using namespace Mon;

namespace {

constexpr uint16_t kBalloonIo = 0xC000;
constexpr uint64_t kInflateRing = 0x100000;
constexpr uint64_t kDeflateRing = 0x110000;
constexpr uint64_t kFrames = 0x120000;
constexpr uint32_t kConfig = VIRTIO_HEADER_SIZE;

class Balloon : public VirtioMachine {
protected:
    void StartBalloon(uint32_t family)
    {
        MonState.Param.iOsType = (i32)(family << 8);
        PciBalloonInit();
        ASSERT_TRUE(g_PciBalloon.bPresent);
        PciConfigWrite(BALLOON_BDF, PCI_BAR0, kBalloonIo);
        PciConfigWrite(BALLOON_BDF, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
        g_PerfCounters.pBalloonInflated = &inflated_;
        g_PerfCounters.pBalloonDeflated = &deflated_;
    }
    void TearDown() override
    {
        if (g_PciBalloon.vdev.pci)
            Out(VIRTIO_PCI_STATUS, 0, 1);
        g_PciBalloon = {};
        VirtioMachine::TearDown();
    }

    uint32_t In(uint32_t offset, uint32_t size) { return PortIn(uint16_t(kBalloonIo + offset), size); }
    void Out(uint32_t offset, uint32_t value, uint32_t size) { PortOut(uint16_t(kBalloonIo + offset), value, size); }

    // Both queues placed, the driver ready.
    void DriverUp()
    {
        Out(VIRTIO_PCI_STATUS, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER, 1);
        Out(VIRTIO_PCI_GUEST_FEATURES, In(VIRTIO_PCI_HOST_FEATURES, 4) & 0x4, 4);
        for (uint32_t q = 0; q < 2; q++) {
            Out(VIRTIO_PCI_QUEUE_SEL, q, 2);
            rings_[q] = Ring{q ? kDeflateRing : kInflateRing, In(VIRTIO_PCI_QUEUE_NUM, 2)};
            Out(VIRTIO_PCI_QUEUE_PFN, uint32_t(rings_[q].base >> 12), 4);
        }
        Out(VIRTIO_PCI_STATUS, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_DRIVER_OK, 1);
    }

    // One chain of segments (address, length) offered on queue q and
    // kicked; the used element that came back.
    VringUsedElem Offer(uint32_t q, const std::vector<std::pair<uint64_t, uint32_t>>& segments)
    {
        Ring& r = rings_[q];
        const uint16_t head = next_[q];
        for (uint32_t k = 0; k < segments.size(); k++) {
            const bool more = k + 1 < segments.size();
            r.Desc(uint16_t(head + k), segments[k].first, segments[k].second, more ? VRING_DESC_F_NEXT : 0,
                   uint16_t(head + k + 1));
        }
        next_[q] = uint16_t(head + segments.size());
        const uint16_t used = r.UsedIdx();
        r.Offer(head);
        Out(VIRTIO_PCI_QUEUE_NOTIFY, q, 2);
        EXPECT_EQ(r.UsedIdx(), uint16_t(used + 1));
        return r.UsedElem(used % r.num);
    }

    // Frame numbers as the Linux driver writes them, 4 bytes each.
    void PutFrames(uint64_t at, uint32_t first, uint32_t count)
    {
        for (uint32_t k = 0; k < count; k++)
            PhysWrite(at + 4 * k, first + k);
    }

    Ring rings_[2] = {};
    uint16_t next_[2] = {};
    PerfCounter inflated_{}, deflated_{};
    Saved<PerfCounterSet> counters_{g_PerfCounters};
    Saved<PciBalloonDevState> balloon_{g_PciBalloon};
};

TEST_F(Balloon, InflatesToTheHostsTargetAndDeflates)
{
    StartBalloon(9);
    EXPECT_EQ(PciConfigRead(BALLOON_BDF, 0), 0x10021AF4u) << "virtio balloon, legacy";
    EXPECT_EQ(PciConfigRead(BALLOON_BDF, PCI_INTERRUPT_LINE, 2) >> 8, 2u) << "INTB";
    DriverUp();
    EXPECT_TRUE(worker_->Balloon().ready);
    EXPECT_NE(Header().uBalloonFlags & BALLOON_HOST_DRIVER_READY, 0u);

    // The host wants 16 pages; the driver hears of it by a configuration
    // change.
    worker_->SetBalloonMin(8);
    worker_->SetBalloonTarget(16);
    EXPECT_NE(AsyncEvents() & (1ull << 37), 0u);
    PciBalloonOnHostEvent();
    EXPECT_EQ(In(VIRTIO_PCI_ISR, 1) & VIRTIO_ISR_CONFIG, VIRTIO_ISR_CONFIG);
    EXPECT_EQ(In(kConfig, 4), 16u);

    // Pages the guest used are locked at the host; inflated, they go back.
    constexpr uint32_t kFirst = 0x800;
    for (uint32_t p = 0; p < 16; p++)
        PhysWrite(uint64_t(kFirst + p) << 12, 0xA5A5A5A5);
    PutFrames(kFrames, kFirst, 16);
    const VringUsedElem used = Offer(0, {{kFrames, 64}});
    EXPECT_EQ(used.len, 64u);
    EXPECT_EQ(inflated_.uValue, 16u);
    Out(kConfig + 4, 16, 4);
    EXPECT_EQ(Header().iBalloonActual, 16);
    EXPECT_EQ(worker_->Balloon().bytes, 16u * 4096) << "grown past the host's minimum: reported";
    EXPECT_EQ(worker_->Balloon().pages, 16);

    // Deflated, the pages come back at the guest's next touch.
    Offer(1, {{kFrames, 64}});
    EXPECT_EQ(deflated_.uValue, 16u);
    PhysWrite(uint64_t(kFirst) << 12, 1);
    EXPECT_EQ(PhysRead(uint64_t(kFirst) << 12), 1u);
    Out(kConfig + 4, 0, 4);
    EXPECT_EQ(Header().iBalloonActual, 0);
    EXPECT_EQ(worker_->Balloon().pages, 0) << "shrunk unreported, the host still sees the size";

    Out(VIRTIO_PCI_STATUS, VIRTIO_STATUS_ACKNOWLEDGE, 1);
    EXPECT_FALSE(worker_->Balloon().ready);
}

// The size report: sent when the balloon grows from below the host's
// minimum to it or past it, or when the driver forces one; never for a
// write that leaves the size as it was.
TEST_F(Balloon, SizeReportsFollowTheHostsMinimum)
{
    StartBalloon(8);
    DriverUp();
    Header().iBalloonMin = 10;
    struct Step {
        uint32_t actual;
        uint16_t flags;
        bool reported;
    };
    const Step steps[] = {
        {5, 0, false},                       // below the minimum
        {5, 0, false},                       // unchanged
        {10, 0, true},                       // reaches it
        {20, 0, false},                      // above it already
        {20, BALLOON_FLAG_DRIVER_WROTE | BALLOON_FLAG_FORCE_REPORT, true},
        {3, 0, false},
    };
    uint32_t reports = worker_->Balloon().reports;
    for (const Step& s : steps) {
        Out(kConfig + 8, uint32_t(s.flags) << 16 | 8, 4);
        Out(kConfig + 4, s.actual, 4);
        const uint32_t now = worker_->Balloon().reports;
        EXPECT_EQ(now != reports, s.reported) << s.actual << " flags " << s.flags;
        reports = now;
        EXPECT_EQ(Header().iBalloonActual, int64_t(s.actual));
    }
    EXPECT_EQ(g_PciBalloon.state.flags & BALLOON_FLAG_DRIVER_WROTE, 0) << "the mark is taken";
}

// Malformed chains are returned whole; only whole frame numbers are taken,
// a page of them at a time.
TEST_F(Balloon, SegmentsAreTakenInPageChunksAndUnalignedOnesSkipped)
{
    StartBalloon(9);
    DriverUp();
    PutFrames(kFrames, 0x900, 1025);
    struct Case {
        uint64_t addr;
        uint32_t len;
        uint64_t frames;
    };
    const Case cases[] = {
        {kFrames, 4100, 1025},      // 4096 bytes, then 4
        {kFrames, 6, 0},            // not whole frames
        {kFrames + 2, 8, 0},        // unaligned
        {kFrames, 0, 0},
    };
    for (const Case& c : cases) {
        const uint64_t before = inflated_.uValue;
        const VringUsedElem used = Offer(0, {{c.addr, c.len}});
        EXPECT_EQ(used.len, c.len) << "the whole length comes back";
        EXPECT_EQ(inflated_.uValue - before, c.frames) << c.addr << "+" << c.len;
    }
}

// What the configuration area shows: 12 bytes for the Windows family's
// driver (the frame width at offset 8), the published 8 for the others; no
// device for a family without a driver.
TEST_F(Balloon, TheConfigurationAreaFollowsTheGuestFamily)
{
    MonState.Param.iOsType = 0x100;
    PciBalloonInit();
    EXPECT_FALSE(g_PciBalloon.bPresent);
    StartBalloon(8);
    EXPECT_EQ(In(kConfig + 8, 2), 8u);
}

TEST_F(Balloon, TheLinuxFamilySeesThePublishedEightBytes)
{
    StartBalloon(9);
    EXPECT_EQ(In(kConfig + 8, 2), 0xFFFFu);
    EXPECT_EQ(In(kConfig + 4, 4), 0u);
}

// A seeded random sequence of register accesses through the port table,
// rings included: nothing breaks, and the host's actual word follows the
// driver's last write.
TEST_F(Balloon, RandomRegisterAccesses)
{
    StartBalloon(9);
    DriverUp();
    std::mt19937 rng(60);
    const uint32_t sizes[] = {1, 2, 4};
    PutFrames(kFrames, 0x900, 64);
    for (uint32_t i = 0; i < 4000; i++) {
        const uint32_t size = sizes[rng() % 3];
        const uint32_t offset = rng() % (kConfig + 12);
        const uint32_t value = rng() % 4 ? rng() % 0x200 : rng();
        if (offset == VIRTIO_PCI_QUEUE_PFN && rng() % 4)
            continue;   // keep the rings mostly where the driver put them
        if (rng() % 2)
            In(offset, size);
        else
            Out(offset, value, size);
    }
    EXPECT_EQ(Header().iBalloonActual, int64_t(g_PciBalloon.state.actual_pages));
}

// The guest program (tests/guest/BalloonDriver.s) as a Linux guest's
// balloon driver, run by emulation with the host's memory-manager worker
// behind it: the host's target reaches the driver by the configuration
// change the async event brings, the pages it inflates leave the host's
// locked set and are dropped, its free memory drops and comes back, and
// the host sees the size and the driver's readiness.
TEST_F(Balloon, AGuestDriverGivesPagesBackAndTakesThemAgain)
{
    StartBalloon(9);
    StartAtResetVector(GuestBalloonDriver, GuestBalloonDriverEnd, 0x7000);
    DebugPort::Claim();
    constexpr uint32_t kPool = 0x40, kTarget = 16;
    bool asked = false, released = false, ready = false;
    std::vector<uint32_t> stillLocked;
    std::map<uint32_t, uint32_t> seen;
    RunProgram(2000000, [&](uint32_t step, uint32_t ebx) {
        seen[step] = ebx;
        if (step == 3 && !asked) {
            asked = true;
            ready = worker_->Balloon().ready;
            Header().iBalloonMin = 8;
            worker_->SetBalloonTarget(kTarget);
            PciBalloonOnHostEvent();
        } else if (step == 5) {
            for (uint32_t p = kPool; p < kPool + kTarget; p++)
                if (worker_->LockedPage(p) != Plat::PHYS_NO_PAGE)
                    stillLocked.push_back(p);
        } else if (step == 7 && !released) {
            released = true;
            worker_->SetBalloonTarget(0);
            PciBalloonOnHostEvent();
        }
    });
    ASSERT_TRUE(AtHlt());
    EXPECT_EQ(seen[1], (uint32_t)VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_DRIVER_OK);
    EXPECT_TRUE(ready) << "the host saw the driver ready";
    EXPECT_EQ(seen[2], 64u);
    EXPECT_EQ(seen[4], kTarget);
    EXPECT_EQ(seen[5], 64u - kTarget) << "the guest's free memory dropped";
    EXPECT_EQ(seen[6], kTarget * 4) << "the chain's length, used";
    EXPECT_TRUE(stillLocked.empty()) << stillLocked.size() << " inflated pages still held for the guest: the host "
                                        "has not got them back";
    const std::vector<uint32_t> discarded = worker_->Discarded();
    for (uint32_t p = kPool; p < kPool + kTarget; p++)
        EXPECT_NE(std::find(discarded.begin(), discarded.end(), p), discarded.end()) << std::hex << p;
    EXPECT_EQ(worker_->Balloon().bytes, uint64_t{kTarget} * 4096) << "actual x 4096";
    EXPECT_EQ(seen[8], 64u) << "and came back";
    EXPECT_EQ(seen[9], 0x600D600Du);
    EXPECT_EQ(Header().iBalloonActual, 0);
    EXPECT_EQ(inflated_.uValue, kTarget);
    EXPECT_EQ(deflated_.uValue, kTarget);
    EXPECT_EQ(seen[10], (uint32_t)VIRTIO_STATUS_ACKNOWLEDGE);
    EXPECT_FALSE(worker_->Balloon().ready);
}

} // namespace
