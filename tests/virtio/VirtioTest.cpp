// The virtio transport's register block and the split-ring operations,
// driven through the port dispatch and guest memory as a driver would, and
// the guest-controlled ring contents that must end a request with an error
// rather than reach outside guest RAM or loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "support/LogCapture.h"
#include "virtio/VirtioMachine.h"

using namespace Mon;

namespace {

constexpr uint64_t kRing = 0x100000;       // the driver's ring
constexpr uint64_t kData = 0x200000;       // request bytes
constexpr uint64_t kReply = 0x201000;      // the device's answers
constexpr uint64_t kGuestRam = 64ull << 20;

// The used index a watch on the ring's page saw when told of a change.
std::vector<uint16_t> g_SeenUsedIdx;
uint64_t g_UsedIdxAt;
uint32_t SeeUsedIdx(uint32_t, uint32_t, void*, uint32_t, uint32_t access, void*)
{
    if (access == PHY_ACCESS_CHANGED) {
        uint16_t idx = 0;
        PhyMemRead(g_UsedIdxAt, 2, &idx);
        g_SeenUsedIdx.push_back(idx);
    }
    return 0;
}

class Virtio : public VirtioMachine {
protected:
    void SetUp() override
    {
        VirtioMachine::SetUp();
        EnableFunction();
    }

    // A request of `bytes` readable bytes at kData with a writable reply
    // buffer at kReply, in descriptors 0 and 1.
    void PutRequest(Ring& ring, uint32_t bytes)
    {
        for (uint32_t i = 0; i < bytes; i++)
            PhysWrite(kData + i, 0x30 + i, 1);
        ring.Desc(0, kData, bytes, VRING_DESC_F_NEXT, 1);
        ring.Desc(1, kReply, bytes, VRING_DESC_F_WRITE);
    }
};

TEST_F(Virtio, TheHeaderReadsAsTabled)
{
    const uint32_t features = Reg(VIRTIO_PCI_HOST_FEATURES, 4);
    EXPECT_EQ(features, TestVirtioDevice::kDeviceFeatures | VIRTIO_F_NOTIFY_ON_EMPTY | VIRTIO_F_BAD_FEATURE);
    EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_NUM, 2), TestVirtioDevice::kQueueSize);
    EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_PFN, 4), 0u) << "no ring before the driver places one";
    EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_NOTIFY, 2), 0xFFFFu);
    EXPECT_EQ(Reg(1, 1), 0xFFu) << "an offset that names no register";
    EXPECT_EQ(Reg(VIRTIO_PCI_HOST_FEATURES, 1), features & 0xFF) << "the low bytes of the register";

    SetReg(VIRTIO_PCI_QUEUE_SEL, 3, 2);
    EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_SEL, 2), 3u);
    EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_NUM, 2), 0u) << "queue 3 is not in use";
    SetReg(VIRTIO_PCI_QUEUE_SEL, 16, 2);
    EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_SEL, 2), 3u) << "a select of 16 leaves the previous queue";

    // Without MSI-X the header is 20 bytes: offset 20 is the first
    // configuration byte; with it, the configuration vector.
    EXPECT_EQ(Reg(20, 4), 0x44332211u);
    EnableMsix();
    EXPECT_EQ(Reg(VIRTIO_MSI_CONFIG_VECTOR, 2), VIRTIO_NO_VECTOR);
    EXPECT_EQ(Reg(24, 4), 0x44332211u);
    SetReg(VIRTIO_MSI_QUEUE_VECTOR, 1, 2);
    SetReg(VIRTIO_PCI_QUEUE_SEL, 0, 2);
    EXPECT_EQ(Reg(VIRTIO_MSI_QUEUE_VECTOR, 2), VIRTIO_NO_VECTOR) << "queue 0 keeps its own vector";
}

TEST_F(Virtio, ConfigurationBytesStopAtTheirLength)
{
    SetReg(20 + 6, 0xBEEF, 2);
    EXPECT_EQ(device_.config[6], 0xEF);
    EXPECT_EQ(device_.config[7], 0xBE);
    EXPECT_EQ(device_.configWrites, 1u);
    // The register handlers' own answers.
    void* self = &device_.vdev;
    uint32_t value = 0;
    EXPECT_EQ(PciVirtIORead(kIoBase + 20 + 6, 4, 1, &value, self), IOPORT_FAILED) << "6 + 4 bytes pass the 8";
    EXPECT_EQ(value, 0xFFFFFFFFu);
    value = 0x12345678;
    EXPECT_EQ(PciVirtIOWrite(kIoBase + 20 + 7, 2, 1, &value, self), IOPORT_FAILED);
    EXPECT_EQ(device_.config[7], 0xBE);
    EXPECT_EQ(device_.configWrites, 1u);
}

TEST_F(Virtio, AcceptedFeaturesAndTheBadFeatureBit)
{
    LogCapture log;
    Ring ring = StartQueue(kRing, VIRTIO_F_EVENT_IDX);
    EXPECT_EQ(Reg(VIRTIO_PCI_GUEST_FEATURES, 4), VIRTIO_F_EVENT_IDX) << log.Text();
    EXPECT_EQ(device_.queue->vq.features, VIRTIO_F_EVENT_IDX) << "a mapped ring takes the features";
    SetReg(VIRTIO_PCI_GUEST_FEATURES, VIRTIO_F_BAD_FEATURE | 1, 4);
    EXPECT_EQ(Reg(VIRTIO_PCI_GUEST_FEATURES, 4), 0u) << "a driver that writes bit 30 back accepts nothing";
    EXPECT_EQ(device_.queue->vq.features, 0u);
    (void)ring;
}

TEST_F(Virtio, QueueAddressZeroAndStatusZeroResetTheWholeDevice)
{
    for (uint32_t reset : {VIRTIO_PCI_QUEUE_PFN, VIRTIO_PCI_STATUS}) {
        StartQueue(kRing, 1);
        ASSERT_EQ(Reg(VIRTIO_PCI_QUEUE_PFN, 4), kRing >> 12);
        const uint32_t resets = device_.resets;
        SetReg(reset, 0, reset == VIRTIO_PCI_STATUS ? 1 : 4);
        EXPECT_EQ(device_.resets, resets + 1) << reset;
        EXPECT_EQ(Reg(VIRTIO_PCI_STATUS, 1), 0u) << reset;
        EXPECT_EQ(Reg(VIRTIO_PCI_GUEST_FEATURES, 4), 0u) << reset;
        EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_PFN, 4), 0u) << reset;
        EXPECT_EQ(device_.queue->vq.desc, nullptr) << reset;
    }
}

TEST_F(Virtio, ARequestRunsEndToEndWithIntxAndTheIsr)
{
    Ring ring = StartQueue(kRing);
    PutRequest(ring, 5);
    ring.Offer(0);
    EXPECT_FALSE(IntxAsserted());
    SetReg(VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);

    EXPECT_EQ(device_.pops, (std::vector<int32_t>{0, -2}));
    EXPECT_EQ(ring.UsedIdx(), 1);
    EXPECT_EQ(ring.UsedElem(0).id, 0u);
    EXPECT_EQ(ring.UsedElem(0).len, 5u);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(PhysRead(kReply + i, 1), uint8_t(~(0x30 + i))) << i;
    EXPECT_TRUE(IntxAsserted());
    EXPECT_EQ(Reg(VIRTIO_PCI_ISR, 1), VIRTIO_ISR_QUEUE);
    EXPECT_FALSE(IntxAsserted()) << "the ISR read lowers INTx";
    EXPECT_EQ(Reg(VIRTIO_PCI_ISR, 1), 0u) << "the bits are read once";
}

TEST_F(Virtio, ARequestCompletesWithItsMsixMessage)
{
    EnableMsix();
    Ring ring = StartQueue(kRing);
    SetReg(VIRTIO_PCI_QUEUE_SEL, 0, 2);
    SetReg(VIRTIO_MSI_QUEUE_VECTOR, 1, 2);
    PutRequest(ring, 3);
    ring.Offer(0);
    ClearIrr(VCPU);
    SetReg(VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
    EXPECT_EQ(ring.UsedIdx(), 1);
    EXPECT_TRUE(IrrHas(VCPU, kApicVector + 1));
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(Reg(VIRTIO_PCI_ISR, 1), 0u) << "MSI-X leaves the ISR alone";
}

TEST_F(Virtio, AConfigurationChangeInterruptsOnlyADriverThatIsReady)
{
    PciVirtIONotifyConfig(&device_.vdev);
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(Reg(VIRTIO_PCI_ISR, 1), 0u);
    StartQueue(kRing);
    PciVirtIONotifyConfig(&device_.vdev);
    EXPECT_TRUE(IntxAsserted());
    EXPECT_EQ(Reg(VIRTIO_PCI_ISR, 1), VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG);
}

TEST_F(Virtio, MovingBarZeroMovesTheRegisterBlock)
{
    const uint32_t bdf = TestVirtioDevice::kBdf;
    PciConfigWrite(bdf, PCI_BAR0, 0xFFFFFFFF);
    EXPECT_EQ(PciConfigRead(bdf, PCI_BAR0), 0xFFFFFFE1u) << "24 + 8 ports";
    PciConfigWrite(bdf, PCI_BAR0, 0xE000);
    EXPECT_EQ(PortIn(0xE000 + VIRTIO_PCI_QUEUE_NUM, 2), TestVirtioDevice::kQueueSize);
    EXPECT_EQ(PortIn(kIoBase + VIRTIO_PCI_QUEUE_NUM, 2), 0xFFFFu) << "the old ports are unbound";
    PciConfigWrite(bdf, PCI_COMMAND, 0, 2);
    EXPECT_EQ(PortIn(0xE000 + VIRTIO_PCI_QUEUE_NUM, 2), 0xFFFFu) << "I/O decode off";
}

// The ring operations on a mapped ring, as the device models call them.
TEST_F(Virtio, RingOperationsAtTheirEdges)
{
    Ring ring = StartQueue(kRing, VIRTIO_F_EVENT_IDX);
    CVirtIoQueue& q = device_.queue->vq;
    VirtIoUsed result[4];
    uint32_t segs = 0;

    // Empty: nothing taken, avail_event untouched.
    PhysWrite(ring.Used() + 4 + 8 * ring.num, 0x7777, 2);
    uint32_t out, in;
    EXPECT_EQ(q.PopAvailEntry(q.segs, 16, &out, &in), -2);
    EXPECT_EQ(VQueuePopNEntries(&q, result, 100, &segs, 4), 0);
    EXPECT_EQ(PhysRead(ring.Used() + 4 + 8 * ring.num, 2), 0x7777u);

    // Two receive chains of 64 bytes: 100 wanted bytes take both, 200 none.
    ring.Desc(2, kReply, 64, VRING_DESC_F_WRITE);
    ring.Desc(3, kReply + 64, 64, VRING_DESC_F_WRITE);
    ring.Offer(2);
    ring.Offer(3);
    EXPECT_EQ(VQueuePopNEntries(&q, result, 200, &segs, 4), 0);
    EXPECT_EQ(q.last_avail_idx, 0);
    EXPECT_EQ(PhysRead(ring.Used() + 4 + 8 * ring.num, 2), 2u) << "EVENT_IDX: avail_event follows what was seen";
    ASSERT_EQ(VQueuePopNEntries(&q, result, 100, &segs, 4), 2);
    EXPECT_EQ(segs, 2u);
    EXPECT_EQ(result[0].id, 2u);
    EXPECT_EQ(result[0].len, 64u);
    EXPECT_EQ(result[1].len, 36u);
    VQueueUnpop(&q, 2);
    EXPECT_EQ(q.last_avail_idx, 0);

    // A chain that begins readable ends the receive pop: behind earlier
    // chains it stays and they are given back; first in a call, it is
    // dropped.
    ring.Desc(4, kData, 8);
    ring.Offer(4);
    EXPECT_EQ(VQueuePopNEntries(&q, result, 1000, &segs, 4), -1);
    EXPECT_EQ(q.last_avail_idx, 0);
    EXPECT_EQ(VQueuePopNEntries(&q, result, 128, &segs, 4), 2);
    EXPECT_EQ(VQueuePopNEntries(&q, result, 10, &segs, 4), -1);
    EXPECT_EQ(q.last_avail_idx, 3);
    EXPECT_EQ(VQueuePopNEntries(&q, result, 10, &segs, 4), 0);

    // Pushing across the end of the ring wraps to slot 0 in one call.
    PhysWrite(ring.Used() + 2, 6, 2);
    const VirtIoUsed four[4] = {{10, 1}, {11, 2}, {12, 3}, {13, 4}};
    ASSERT_EQ(VQueuePushUsedEntries(&q, four, 4), 1u);
    EXPECT_EQ(ring.UsedIdx(), 10);
    EXPECT_EQ(ring.UsedElem(6).id, 10u);
    EXPECT_EQ(ring.UsedElem(7).id, 11u);
    EXPECT_EQ(ring.UsedElem(0).id, 12u);
    EXPECT_EQ(ring.UsedElem(1).id, 13u);
    EXPECT_EQ(VQueuePushUsedEntries(&q, four, ring.num + 1), 0u) << "more than the ring holds";
}

// The device writes its used ring through its own mapping, past the
// watches of guest memory: a watch on the ring's page (translated code
// there, or a page table) hears of each push after its entries landed.
TEST_F(Virtio, PublishedUsedEntriesReachTheWatchOfTheirPage)
{
    Ring ring = StartQueue(kRing, 0);
    CVirtIoQueue& q = device_.queue->vq;
    g_SeenUsedIdx.clear();
    g_UsedIdxAt = ring.Used() + 2;
    const uint32_t page = uint32_t(ring.Used() >> PAGE_SHIFT);
    PhyMemRegisterPageHandler(page, IOMEM_TYPE_DESCR_TABLE, 1, PHY_PAGE_WRITE_PROTECT, SeeUsedIdx, 0,
                              PHY_HANDLER_ARMED, 0, PAGE_SIZE);
    const VirtIoUsed two[2] = {{3, 8}, {4, 16}};
    ASSERT_EQ(VQueuePushUsedEntries(&q, two, 2), 1u);
    EXPECT_EQ(g_SeenUsedIdx, std::vector<uint16_t>{2});
    PhyMemUnregisterPageHandler(page, IOMEM_TYPE_DESCR_TABLE, 1, 0, PAGE_SIZE);
}

TEST_F(Virtio, InterruptDecisions)
{
    // With EVENT_IDX the first decision after mapping always interrupts;
    // then only when used_event lies among the newly published entries.
    Ring ring = StartQueue(kRing, VIRTIO_F_EVENT_IDX);
    CVirtIoQueue& q = device_.queue->vq;
    const VirtIoUsed one = {0, 0};
    ring.Offer(0);
    uint32_t segs;
    VirtIoUsed r;
    ring.Desc(0, kReply, 4, VRING_DESC_F_WRITE);
    ASSERT_EQ(VQueuePopNEntries(&q, &r, 4, &segs, 1), 1);
    VQueuePushUsedEntries(&q, &one, 1);
    EXPECT_EQ(VQueueNeedInterrupt(&q), 1u);
    PhysWrite(ring.Avail() + 4 + 2 * ring.num, 5, 2);        // used_event 5
    VQueuePushUsedEntries(&q, &one, 1);                       // used idx 2
    EXPECT_EQ(VQueueNeedInterrupt(&q), 0u);
    PhysWrite(ring.Used() + 2, 5, 2);
    VQueuePushUsedEntries(&q, &one, 1);                       // 5 -> 6 passes used_event 5
    EXPECT_EQ(VQueueNeedInterrupt(&q), 1u);

    // Without EVENT_IDX the driver's NO_INTERRUPT flag decides, unless
    // NOTIFY_ON_EMPTY is accepted and the ring was empty.
    StartQueue(kRing + 0x10000, 0);
    PhysWrite(kRing + 0x10000 + 16 * ring.num, VRING_AVAIL_F_NO_INTERRUPT, 2);
    EXPECT_EQ(VQueueNeedInterrupt(&q), 0u);
    SetReg(VIRTIO_PCI_GUEST_FEATURES, VIRTIO_F_NOTIFY_ON_EMPTY, 4);
    EXPECT_EQ(VQueueNeedInterrupt(&q), 1u);

    // Suppressing notifications without EVENT_IDX sets NO_NOTIFY; enabling
    // them again reports entries the device has not seen.
    SetReg(VIRTIO_PCI_GUEST_FEATURES, 0, 4);
    Ring other{kRing + 0x10000, ring.num};
    VQueueDisableNotify(&q);
    EXPECT_EQ(PhysRead(other.Used(), 2) & VRING_USED_F_NO_NOTIFY, VRING_USED_F_NO_NOTIFY);
    other.Offer(0);
    other.Offer(0);
    EXPECT_EQ(VQueueEnableNotify(&q), 1u) << "the ring moved past the index last read";
    EXPECT_EQ(PhysRead(other.Used(), 2) & VRING_USED_F_NO_NOTIFY, 0u);
}

// What the guest writes into the ring must end the request, never reach
// outside guest RAM or loop: each case leaves the chain where it was, the
// notify returns, and nothing is published.
TEST_F(Virtio, MalformedChainsEndTheRequestWithAnError)
{
    struct Case {
        const char* what;
        uint16_t head;
        std::vector<VringDesc> descs;
    };
    const uint16_t N = VRING_DESC_F_NEXT, W = VRING_DESC_F_WRITE;
    const std::vector<Case> cases = {
        {"head beyond the queue", 8, {}},
        {"next beyond the queue", 0, {{kData, 4, N, 8}}},
        {"a loop of two", 0, {{kData, 4, N, 1}, {kData, 4, N, 0}}},
        {"a descriptor that names itself", 0, {{kReply, 4, N | W, 0}}},
        {"readable after writable", 0, {{kReply, 4, N | W, 1}, {kData, 4, 0, 0}}},
        {"a buffer on the MSI-X page", 0, {{VirtioMachine::kMsixBase, 16, 0, 0}}},
        {"a buffer in the APIC page", 0, {{0xFEE00000, 4, W, 0}}},
        {"a buffer past the end of RAM", 0, {{kGuestRam, 4, W, 0}}},
        {"a buffer across the end of RAM", 0, {{kGuestRam - 2, 4, W, 0}}},
        {"a buffer whose end wraps", 0, {{~0ull - 1, 4, W, 0}}},
        {"a buffer in the VGA window", 0, {{0xA0000, 16, W, 0}}},
    };
    for (const Case& c : cases) {
        SetReg(VIRTIO_PCI_STATUS, 0, 1);
        std::vector<uint8_t> zero(0x3000);
        PhyMemWrite(kRing, uint32_t(zero.size()), zero.data());
        Ring ring = StartQueue(kRing);
        for (uint32_t i = 0; i < c.descs.size(); i++)
            ring.Desc(i, c.descs[i].addr, c.descs[i].len, c.descs[i].flags, c.descs[i].next);
        ring.Offer(c.head);
        device_.pops.clear();
        SetReg(VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
        EXPECT_EQ(device_.pops, std::vector<int32_t>{-1}) << c.what;
        EXPECT_EQ(device_.queue->vq.last_avail_idx, 0) << c.what;
        EXPECT_EQ(ring.UsedIdx(), 0) << c.what;
    }
}

// Ring addresses come from the guest too: a ring that is not wholly guest
// RAM is refused and the device reset; nothing is locked or mapped.
TEST_F(Virtio, ARingOutsideGuestRamResetsTheDevice)
{
    const std::vector<uint32_t> pfns = {
        VirtioMachine::kMsixBase >> 12, 0xFEE00, uint32_t(kGuestRam >> 12), uint32_t(kGuestRam >> 12) - 1,
        0xA0, 0xF0, 0xFFFFFFFF,
    };
    for (uint32_t pfn : pfns) {
        StartQueue(kRing);
        const uint32_t resets = device_.resets;
        SetReg(VIRTIO_PCI_QUEUE_PFN, pfn, 4);
        EXPECT_EQ(device_.resets, resets + 1) << std::hex << pfn;
        EXPECT_EQ(Reg(VIRTIO_PCI_QUEUE_PFN, 4), 0u) << std::hex << pfn;
        EXPECT_EQ(Reg(VIRTIO_PCI_STATUS, 1), 0u) << std::hex << pfn;
        SetReg(VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
    }
}

// A seeded sequence of configuration, BAR, register-block, MSI-X table and
// ring accesses: whatever the guest writes, the monitor keeps its bounds.
TEST_F(Virtio, RandomAccessesKeepTheTransportSound)
{
    std::mt19937 rng(0x5EED0147);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const uint32_t sizes[] = {1, 2, 4};
    const uint32_t bdf = TestVirtioDevice::kBdf;
    EnableMsix();
    for (uint32_t step = 0; step < 12000; step++) {
        const uint32_t size = sizes[pick(3)];
        switch (pick(12)) {
        case 0: PciConfigWrite(bdf, (0x14 + pick(0xEC)) & ~(size - 1), rng(), size); break;
        // I/O BARs where no other device has ports, upper bits as written.
        case 1: PciConfigWrite(bdf, PCI_BAR0, pick(2) ? kIoBase : 0xD000 + (pick(64) << 6) + (rng() & 0xFFFF0003)); break;
        case 2: PciConfigWrite(bdf, PCI_COMMAND, pick(8), 2); break;
        case 3: PciConfigWrite(bdf, VIRTIO_MSIX_CAP_OFFSET + 2, rng(), 2); break;
        case 4: PhysWrite(kMsixBase + pick(0x1000) / size * size, rng(), size); break;
        case 5: SetReg(pick(36), rng() % (pick(4) ? 32 : 0x100000), size); break;
        case 6: SetReg(VIRTIO_PCI_QUEUE_PFN, pick(3) ? uint32_t(kRing >> 12) + pick(4) : rng(), 4); break;
        case 7: SetReg(VIRTIO_PCI_QUEUE_NOTIFY, pick(18), 2); break;
        case 8: PhysWrite(kRing + pick(0x4000) / size * size, pick(4) ? pick(16) : rng(), size); break;
        case 9: PhysWrite(kRing + 16 * pick(8), pick(2) ? kData + pick(0x2000) : rng(), 4); break;
        case 10: Reg(pick(40), size); break;
        default: SetReg(VIRTIO_PCI_STATUS, pick(2) ? 7 : pick(256), 1); break;
        }
        ASSERT_LT(device_.vdev.current_queue, VIRTIO_MAX_QUEUES);
        if (device_.pops.size() > 100000)
            device_.pops.clear();
    }
    // The device still works afterwards.
    EnableFunction();
    SetReg(VIRTIO_PCI_STATUS, 0, 1);
    PciConfigWrite(bdf, VIRTIO_MSIX_CAP_OFFSET + 2, 0, 2);
    std::vector<uint8_t> zero(0x3000);
    PhyMemWrite(kRing, uint32_t(zero.size()), zero.data());
    Ring ring = StartQueue(kRing);
    PutRequest(ring, 2);
    ring.Offer(0);
    SetReg(VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
    EXPECT_EQ(ring.UsedIdx(), 1);
}

} // namespace
