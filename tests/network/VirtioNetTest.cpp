// The virtio-net card beside an NE2000 on one wire (the test carries the
// frames between the two cards' rings as the host's ends would): frames
// into the receive queue with their header, the transmit queue's
// completions, the control queue, features and configuration, the switch
// to the paravirtual card and back, reset, and a seeded random run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/OemNet.h"
#include "Emulation/Network/VirtioNet.h"
#include "Emulation/VirtIO/PciVirtIO.h"
#include "mainboard/PciBoard.h"
#include "network/Ne2kMachine.h"
#include "network/NetImage.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr uint32_t kV = 1;                        // the virtio card
constexpr uint64_t kRxRing = 0x100000, kTxRing = 0x110000, kCtrlRing = 0x120000;
constexpr uint64_t kBuffers = 0x200000;
constexpr uint32_t kConfig = VIRTIO_HEADER_SIZE;  // MSI-X off

class VirtioNetTest : public Ne2kMachine {
protected:
    void StartCards() { StartModels({NET_MODEL_NE2K, NET_MODEL_VIRTIO}); }
    const uint8_t* VirtioMac() { return Card(kV).aConfiguredMac; }
    // Features, the three queues, DRIVER_OK.
    void Bring(uint32_t features)
    {
        VirtioFeatures(kV, features);
        rx_ = VirtioQueue(kV, 0, kRxRing);
        tx_ = VirtioQueue(kV, 1, kTxRing);
        ctrl_ = VirtioQueue(kV, 2, kCtrlRing);
        VirtioReady(kV);
    }
    // count receive buffers of size bytes, one chain each.
    void OfferRx(uint32_t count, uint32_t size)
    {
        for (uint32_t i = 0; i < count; i++) {
            rx_.Desc(i, kBuffers + 0x1000 * i, size, VRING_DESC_F_WRITE);
            rx_.Offer(uint16_t(i));
        }
    }
    // The guest's transmit: header and frame in two descriptors.
    void Send(const std::vector<uint8_t>& frame, uint32_t header)
    {
        const uint16_t head = uint16_t(tx_.AvailIdx() * 2 % tx_.num);
        std::vector<uint8_t> h(header, 0);
        PhyMemWrite(kBuffers + 0x40000, header, h.data());
        PhyMemWrite(kBuffers + 0x41000, uint32_t(frame.size()), frame.data());
        tx_.Desc(head, kBuffers + 0x40000, header, VRING_DESC_F_NEXT, uint16_t(head + 1));
        tx_.Desc(head + 1, kBuffers + 0x41000, uint32_t(frame.size()));
        tx_.Offer(head);
        SetVirtioReg(kV, VIRTIO_PCI_QUEUE_NOTIFY, 1, 2);
    }
    // What the host does with the transmit queue: each chain's frame onto
    // the wire (card `to`'s receive ring), the chain back used, the card's
    // monitor device signalled.
    void HostServeTx(uint32_t header, uint32_t to)
    {
        uint16_t last = hostTxLast_;
        while (last != tx_.AvailIdx()) {
            const uint16_t head = uint16_t(PhysRead(tx_.Avail() + 4 + 2 * (last % tx_.num), 2));
            std::vector<uint8_t> bytes;
            for (uint16_t d = head;;) {
                VringDesc desc;
                PhyMemRead(kTxRing + 16 * d, sizeof desc, &desc);
                std::vector<uint8_t> part(desc.len);
                PhyMemRead(desc.addr, desc.len, part.data());
                bytes.insert(bytes.end(), part.begin(), part.end());
                if (!(desc.flags & VRING_DESC_F_NEXT))
                    break;
                d = desc.next;
            }
            HostReceive(std::vector<uint8_t>(bytes.begin() + header, bytes.end()), to);
            const uint16_t used = tx_.UsedIdx();
            const VringUsedElem e = {head, 0};
            PhyMemWrite(tx_.Used() + 4 + 8 * (used % tx_.num), sizeof e, &e);
            PhysWrite(tx_.Used() + 2, uint16_t(used + 1), 2);
            last++;
        }
        hostTxLast_ = last;
        Notify(kV);
    }
    // A control command with its data and an ack byte set to 0xEE.
    uint8_t Control(uint8_t cls, uint8_t cmd, const std::vector<uint8_t>& data, uint32_t segments = 3)
    {
        const uint8_t head[2] = {cls, cmd};
        PhyMemWrite(kBuffers + 0x50000, 2, head);
        PhyMemWrite(kBuffers + 0x51000, uint32_t(data.size()), data.data());
        const uint8_t sentinel = 0xEE;
        PhyMemWrite(kBuffers + 0x52000, 1, &sentinel);
        ctrl_.Desc(0, kBuffers + 0x50000, 2, VRING_DESC_F_NEXT, 1);
        if (segments == 3) {
            ctrl_.Desc(1, kBuffers + 0x51000, uint32_t(data.size()), VRING_DESC_F_NEXT, 2);
            ctrl_.Desc(2, kBuffers + 0x52000, 1, VRING_DESC_F_WRITE);
        } else {
            ctrl_.Desc(1, kBuffers + 0x52000, 1, VRING_DESC_F_WRITE);
        }
        const uint16_t used = ctrl_.UsedIdx();
        ctrl_.Offer(0);
        SetVirtioReg(kV, VIRTIO_PCI_QUEUE_NOTIFY, 2, 2);
        EXPECT_EQ(ctrl_.UsedIdx(), uint16_t(used + 1)) << "every chain comes back";
        uint8_t ack;
        PhyMemRead(kBuffers + 0x52000, 1, &ack);
        return ack;
    }
    uint32_t Requests(uint32_t code) const
    {
        uint32_t n = 0;
        for (const Request& r : requests_)
            n += r.card == kV && r.code == code;
        return n;
    }
    bool VirtioIntx() const
    {
        const DevIrqInfo& irq = const_cast<VirtioNetTest*>(this)->Card(kV).virtio.vdev.irq_info;
        return (g_IoApicState.uiActiveIRQ[irq.ApicInt] & irq.ApicMask) != 0;
    }

    GuestVring rx_{}, tx_{}, ctrl_{};
    uint16_t hostTxLast_ = 0;
};

// Identity, features and the configuration area: the host's features reach
// the guest, the guest's go back with the checksum offload, the address
// and link show, each address change is posted, DRIVER_OK restores the
// configured address and enables receiving.
TEST_F(VirtioNetTest, FeaturesConfigurationAndDriverOk)
{
    StartCards();
    EXPECT_EQ(PciConfigRead(netcard_pci_addr(kV), 0), 0x10001AF4u);
    EXPECT_EQ(PciConfigRead(netcard_pci_addr(kV), 0x2C) >> 16, 1u);
    Buf(kV).host_feat = VIRTIO_NET_F_MAC | VIRTIO_NET_F_STATUS | VIRTIO_NET_F_CTRL_VQ;
    EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_HOST_FEATURES, 4) & 0xFFFFFF,
              VIRTIO_NET_F_MAC | VIRTIO_NET_F_STATUS | VIRTIO_NET_F_CTRL_VQ);
    EXPECT_EQ(Buf(kV).offload_flags, NET_OFFLOAD_VIRTIO);
    VirtioFeatures(kV, VIRTIO_NET_F_MAC | VIRTIO_NET_F_GUEST_CSUM);
    EXPECT_EQ(Buf(kV).acked_feat, VIRTIO_NET_F_MAC | VIRTIO_NET_F_GUEST_CSUM);
    EXPECT_EQ(Buf(kV).offload_flags, NET_OFFLOAD_VIRTIO | NET_OFFLOAD_GUEST_CSUM);
    EXPECT_EQ(Requests(NETREQ_VIRTIO_FEATURES), 1u);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(VirtioReg(kV, kConfig + i, 1), VirtioMac()[i]);
    EXPECT_EQ(VirtioReg(kV, kConfig + 6, 2), 1u) << "link up";
    Buf(kV).cable = 1;
    EXPECT_EQ(VirtioReg(kV, kConfig + 6, 2), 0u);
    Buf(kV).cable = 0;

    SetVirtioReg(kV, kConfig + 4, 0x77, 1);
    SetVirtioReg(kV, kConfig + 5, 0x88, 1);
    SetVirtioReg(kV, kConfig + 5, 0x88, 1);
    EXPECT_EQ(Requests(NETREQ_SET_MAC), 2u) << "one per changed byte, none for the same";
    EXPECT_EQ(Card(kV).aPhyAddress[5], 0x88);
    EXPECT_EQ(requests_.back().argument >> 40, 0x88u);
    VirtioReady(kV);
    EXPECT_EQ(Requests(NETREQ_SET_MAC), 3u);
    EXPECT_EQ(std::memcmp(Card(kV).aPhyAddress, VirtioMac(), 6), 0);
    EXPECT_EQ(Requests(NETREQ_RX_ENABLE), 1u);
    EXPECT_EQ(Buf(kV).rec_filter, NET_REC_FILTER_ON);
    // A link change interrupts once; a pass without one raises nothing.
    EXPECT_FALSE(VirtioIntx());
    Buf(kV).cable = 1;
    Notify(kV);
    EXPECT_TRUE(VirtioIntx());
    EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_ISR, 1), VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG);
    Notify(kV);
    EXPECT_FALSE(VirtioIntx());
}

// The NE2000 driver's frame crosses the wire into the virtio receive queue
// with its header; the buffers a frame takes and the header's count follow
// the merged-buffers feature, and a frame the buffers cannot hold is lost.
struct RxCase {
    const char* name;
    uint32_t features;
    uint32_t bufferSize;
    uint32_t length;
    bool verified;                // the host checked its checksums
    uint32_t buffers;             // used chains, 0: dropped
};

class VirtioNetRx : public VirtioNetTest, public ::testing::WithParamInterface<RxCase> {};

TEST_P(VirtioNetRx, Ne2kFrameLandsInTheReceiveQueue)
{
    const RxCase& c = GetParam();
    StartCards();
    Init();
    Bring(c.features);
    OfferRx(8, c.bufferSize);
    const uint32_t header = c.features ? 12 : 10;
    const std::vector<uint8_t> frame = Frame(VirtioMac(), kMac, c.length, uint8_t(c.length));
    DmaWrite(0x4000, frame);
    Transmit(0x40, uint16_t(c.length));
    auto wire = HostTake(0);
    ASSERT_EQ(wire.size(), 1u);
    HostReceive(wire[0], kV);
    if (c.verified) {
        // The same frame again, marked as the host's ring marks it.
        NetBuffHeader& b = Buf(kV);
        b.recv_tail = b.recv_head;
        b.recv_head = b.recv_head - NetEntryBytes(c.length);
        uint8_t* at = NetRecvRing(&b) + (b.recv_head & (NET_RING_BYTES - 1));
        const uint16_t word = uint16_t(c.length | NET_RECV_CHECKSUMS_OK);
        std::memcpy(at, &word, 2);
        Notify(kV);
    }
    EXPECT_EQ(Buf(kV).recv_head, Buf(kV).recv_tail) << "taken off the card's ring";
    if (!c.buffers) {
        EXPECT_EQ(rx_.UsedIdx(), 0);
        EXPECT_FALSE(VirtioIntx());
        return;
    }
    const uint32_t frames = c.verified ? 2 : 1;
    ASSERT_EQ(rx_.UsedIdx(), c.buffers * frames);
    EXPECT_TRUE(VirtioIntx());
    std::vector<uint8_t> got;
    uint32_t total = 0;
    for (uint32_t i = c.buffers * (frames - 1); i < c.buffers * frames; i++) {
        const VringUsedElem e = rx_.UsedElem(i);
        EXPECT_EQ(e.id, i);
        std::vector<uint8_t> part(e.len);
        PhyMemRead(kBuffers + 0x1000 * e.id, e.len, part.data());
        got.insert(got.end(), part.begin(), part.end());
        total += e.len;
    }
    EXPECT_EQ(total, header + c.length);
    std::vector<uint8_t> expectHeader(header, 0);
    if (c.verified)
        expectHeader[0] = VIRTIO_NET_HDR_F_DATA_VALID;
    if (header == 12)
        expectHeader[10] = uint8_t(c.buffers);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + header), expectHeader);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + header, got.end()), frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, VirtioNetRx,
                         ::testing::Values(RxCase{"plain", 0, 2048, 98, false, 1},
                                           RxCase{"verified", 0, 2048, 60, true, 1},
                                           RxCase{"tooLongForOneBuffer", 0, 1024, 1015, false, 0},
                                           RxCase{"fitsOneBuffer", 0, 1024, 1014, false, 1},
                                           RxCase{"mergedIntoThree", VIRTIO_NET_F_MRG_RXBUF, 512, 1514, false, 3}),
                         [](const ::testing::TestParamInfo<RxCase>& info) { return info.param.name; });

// A frame waits in the card's ring until the guest offers buffers; the
// guest's kick delivers it and is counted.
TEST_F(VirtioNetTest, ReceiveWaitsForBuffersUntilTheKick)
{
    StartCards();
    Bring(0);
    HostReceive(Frame(VirtioMac(), kPeer, 80, 1), kV);
    EXPECT_NE(Buf(kV).recv_head, Buf(kV).recv_tail);
    OfferRx(1, 2048);
    SetVirtioReg(kV, VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
    EXPECT_EQ(NetStatRead(&Card(kV), NET_STAT_RX_KICKS), 1u);
    Notify(kV);                   // the card's monitor device
    EXPECT_EQ(rx_.UsedIdx(), 1);
    EXPECT_EQ(Buf(kV).recv_head, Buf(kV).recv_tail);
}

// The virtio guest's transmit crosses the wire into the NE2000's ring: the
// host is kicked, the frame lands at CURR with its header, BNRY stays,
// ISR and the line rise, and the transmit completion interrupts the
// virtio guest once.
TEST_F(VirtioNetTest, VirtioTransmitReachesTheNe2kRing)
{
    StartCards();
    Init();
    Bring(0);
    ASSERT_EQ(Requests(NETREQ_VIRTIO_TX_RING), 1u);
    EXPECT_EQ(requests_[0].card, 0u);
    const uint32_t before = activations_;
    const std::vector<uint8_t> frame = Frame(kMac, VirtioMac(), 120, 7);
    Send(frame, 10);
    EXPECT_EQ(activations_, before + 1);
    const uint8_t curr = Regs().cCurrentPage;
    HostServeTx(10, 0);
    EXPECT_EQ(Regs().cCurrentPage, uint8_t(curr + 1));
    EXPECT_EQ(Regs().cBoundaryPointer, 0x46);
    EXPECT_EQ(In(0x07) & 1, 1u);
    EXPECT_TRUE(IntxAsserted(0));
    const std::vector<uint8_t> stored = DmaRead(curr * 256u, 4 + 120);
    EXPECT_EQ(stored[0] & 1, 1);
    EXPECT_EQ(stored[1], uint8_t(curr + 1));
    EXPECT_EQ(stored[2] | stored[3] << 8, 124);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 4, stored.end()), frame);
    EXPECT_TRUE(VirtioIntx());
    EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_ISR, 1), VIRTIO_ISR_QUEUE);
    Notify(kV);
    EXPECT_FALSE(VirtioIntx()) << "no new completion";
}

// The control queue: promiscuous mode and the address act, all-multicast
// and the MAC table are answered without effect; VLAN, a short address
// and a short chain get no answer; every chain comes back used.
TEST_F(VirtioNetTest, ControlQueueCommands)
{
    StartCards();
    Bring(VIRTIO_NET_F_CTRL_VQ);
    const uint8_t mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    struct Case {
        const char* name;
        uint8_t cls, cmd;
        std::vector<uint8_t> data;
        uint32_t segments;
        uint8_t ack;
    } const cases[] = {
        {"promiscuous on", 0, 0, {1}, 3, 0},
        {"address", 1, 1, std::vector<uint8_t>(mac, mac + 6), 3, 0},
        {"address too short", 1, 1, {1, 2, 3}, 3, 0xEE},
        {"all-multicast", 0, 1, {1}, 3, 0},
        {"MAC table", 1, 0, {0, 0, 0, 0}, 3, 0},
        {"VLAN", 2, 0, {1, 0}, 3, 0xEE},
        {"two segments", 0, 0, {}, 2, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Control(c.cls, c.cmd, c.data, c.segments), c.ack);
    }
    EXPECT_EQ(Buf(kV).rec_filter, NET_REC_FILTER_ON | NET_REC_FILTER_PROMISC);
    EXPECT_EQ(Requests(NETREQ_FILTER_CHANGED), 1u);
    EXPECT_EQ(std::memcmp(Card(kV).aPhyAddress, mac, 6), 0);
    EXPECT_EQ(Requests(NETREQ_SET_MAC), 1u);
    EXPECT_EQ(Control(0, 0, {0}), 0);
    EXPECT_EQ(Buf(kV).rec_filter, NET_REC_FILTER_ON);
}

// The configuration's switch word turns the card into the paravirtual card
// on the virtio window; its switch-back command brings the virtio ports
// back with receiving off and the waiting frames dropped.
TEST_F(VirtioNetTest, SwitchToThePvCardAndBack)
{
    StartCards();
    Bring(0);
    const uint16_t base = VirtioBase(kV);
    SetVirtioReg(kV, kConfig + 8, NET_OEM_SWITCH_VALUE, 4);
    EXPECT_EQ(Card(kV).cType, NET_MODEL_OEM);
    EXPECT_EQ(Requests(NETREQ_TO_OEM), 1u);
    EXPECT_EQ(Buf(kV).offload_flags, 0u);
    EXPECT_TRUE(g_NetLayer.uNetPollMask >> kV & 1);
    EXPECT_EQ(PortIn(uint16_t(base + 0x0C), 4), 1u) << "the paravirtual card's link register";
    HostReceive(Frame(VirtioMac(), kPeer, 70, 2), kV);
    PortOut(base, OEM_CMD_SWITCH_BACK, 4);
    EXPECT_EQ(Card(kV).cType, NET_MODEL_VIRTIO);
    EXPECT_EQ(Requests(NETREQ_TO_VIRTIO), 1u);
    EXPECT_FALSE(g_NetLayer.uNetPollMask >> kV & 1);
    EXPECT_EQ(Buf(kV).rec_filter, 0u);
    EXPECT_EQ(Buf(kV).recv_head, Buf(kV).recv_tail);
    EXPECT_EQ(Buf(kV).offload_flags, NET_OFFLOAD_VIRTIO);
    EXPECT_EQ(Card(kV).virtio.vdev.io_base, base);
    EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_QUEUE_SEL, 2), 2u) << "the virtio registers answer again";
    // A new I/O window takes a card out of the paravirtual mode too.
    SetVirtioReg(kV, kConfig + 8, NET_OEM_SWITCH_VALUE, 4);
    ASSERT_EQ(Card(kV).cType, NET_MODEL_OEM);
    PciConfigWrite(netcard_pci_addr(kV), PCI_BAR0, VirtioBase(kV + 1) | 1);
    EXPECT_EQ(Card(kV).cType, NET_MODEL_VIRTIO);
    EXPECT_EQ(Card(kV).virtio.vdev.io_base, VirtioBase(kV + 1));
    EXPECT_EQ(PortIn(uint16_t(base + 0x0C), 4), 0xFFFFFFFFu) << "nothing left at the old window";
    PciConfigWrite(netcard_pci_addr(kV), PCI_BAR0, base | 1);
}

// A device reset stops receiving, drops the waiting frames and tells the
// host the rings are gone.
TEST_F(VirtioNetTest, ResetTellsTheHost)
{
    StartCards();
    Bring(0);
    HostReceive(Frame(VirtioMac(), kPeer, 70, 2), kV);
    requests_.clear();
    SetVirtioReg(kV, VIRTIO_PCI_STATUS, 0, 1);
    // One for the reset, one for DRIVER_OK going away.
    EXPECT_EQ(Requests(NETREQ_DEVICE_RESET), 2u);
    EXPECT_EQ(Buf(kV).rec_filter, 0u);
    EXPECT_EQ(Buf(kV).recv_head, Buf(kV).recv_tail);
    uint32_t ringsGone = 0;
    for (const Request& r : requests_)
        ringsGone += (r.code == NETREQ_VIRTIO_RX_RING || r.code == NETREQ_VIRTIO_TX_RING) && r.argument == 0;
    EXPECT_EQ(ringsGone, 2u);
}

// A seeded random run over the virtio-net register file and configuration
// through the dispatch, with frames arriving, kicks and notify passes.
TEST_F(VirtioNetTest, SeededRandomAccesses)
{
    StartCards();
    Bring(VIRTIO_NET_F_MRG_RXBUF);
    OfferRx(8, 700);
    std::mt19937 rng(5607);
    const uint32_t sizes[3] = {1, 2, 4};
    const uint32_t queues[] = {0, 1, 2, 3, 15};
    for (int step = 0; step < 20000; step++) {
        const uint32_t kind = rng() % 10;
        const uint32_t size = sizes[rng() % 3];
        const uint32_t offset = rng() % (kConfig + VIRTIO_NET_CONFIG_BYTES + 4);
        uint32_t value = rng();
        if (offset == VIRTIO_PCI_QUEUE_PFN && value % 4)
            value = uint32_t((kRxRing >> 12) + rng() % 64);
        if (offset == VIRTIO_PCI_QUEUE_NOTIFY)
            value = queues[rng() % 5];
        if (kind == 0)
            HostReceive(Frame(VirtioMac(), kPeer, 14 + rng() % 1500, uint8_t(step)), kV);
        else if (kind == 1)
            Notify(kV);
        else if (kind == 2)
            OfferRx(8, 200 + rng() % 1800);
        else if (kind < 6)
            SetVirtioReg(kV, offset, value, size);
        else
            VirtioReg(kV, offset, size);
        if (Card(kV).cType == NET_MODEL_OEM)
            PortOut(VirtioBase(kV), OEM_CMD_SWITCH_BACK, 4);
    }
}

// Across a state image: the card comes back with its ports at the saved
// base, its status and features, each ring mapped at its saved page and
// position; the host hears the rings and the receiver again, and frames
// cross both ways after the resume.
TEST_F(VirtioNetTest, SuspendAndResumeBringBackPortsRingsAndTheHostsView)
{
    StartCards();
    Init();
    Bring(0);
    OfferRx(4, 2048);
    Send(Frame(kMac, VirtioMac(), 90, 1), 10);
    HostServeTx(10, 0);
    const uint32_t status = VirtioReg(kV, VIRTIO_PCI_STATUS, 1);
    VirtioReg(kV, VIRTIO_PCI_ISR, 1);                   // the completion taken
    NetImage image;
    LogCapture log;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(image.Save(bytes)) << log.Text();

    SetVirtioReg(kV, VIRTIO_PCI_STATUS, 0, 1);          // rings gone, features 0
    ASSERT_EQ(Card(kV).virtio.txq->vq.pfn, 0u);
    requests_.clear();
    ASSERT_TRUE(image.Resume(bytes)) << log.Text();

    EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_STATUS, 1), status) << "the ports at the saved base";
    const uint64_t rings[3] = {kRxRing, kTxRing, kCtrlRing};
    for (uint32_t q = 0; q < 3; q++) {
        SetVirtioReg(kV, VIRTIO_PCI_QUEUE_SEL, q, 2);
        EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_QUEUE_PFN, 4), uint32_t(rings[q] >> 12)) << q;
    }
    EXPECT_EQ(Card(kV).NotifyHook, virtio_notify);
    EXPECT_EQ(Requests(NETREQ_VIRTIO_FEATURES), 1u);
    EXPECT_EQ(Requests(NETREQ_RX_ENABLE), 1u);
    for (const Request& r : requests_) {
        if (r.card == kV && r.code == NETREQ_VIRTIO_TX_RING)
            EXPECT_EQ(r.argument, kTxRing);
        if (r.card == kV && r.code == NETREQ_VIRTIO_RX_RING)
            EXPECT_EQ(r.argument, kRxRing);
    }
    EXPECT_EQ(Requests(NETREQ_VIRTIO_TX_RING), 1u);
    EXPECT_EQ(Requests(NETREQ_VIRTIO_RX_RING), 1u);

    const uint8_t curr = Regs().cCurrentPage;
    const std::vector<uint8_t> frame = Frame(kMac, VirtioMac(), 100, 2);
    Send(frame, 10);
    HostServeTx(10, 0);
    EXPECT_EQ(Regs().cCurrentPage, uint8_t(curr + 1));
    const std::vector<uint8_t> stored = DmaRead(curr * 256u + 4, 100);
    EXPECT_EQ(stored, frame) << "a frame sent after the resume arrives";
    HostReceive(Frame(VirtioMac(), kPeer, 80, 3), kV);
    EXPECT_EQ(rx_.UsedIdx(), 1) << "and one received lands in the receive queue";
    EXPECT_TRUE(VirtioIntx());
}

// A card saved in the paravirtual mode comes back in it at its window;
// switching back finds the virtio rings where they were.
TEST_F(VirtioNetTest, ACardSavedAsThePvCardComesBackAsIt)
{
    StartCards();
    Bring(0);
    const uint16_t base = VirtioBase(kV);
    SetVirtioReg(kV, kConfig + 8, NET_OEM_SWITCH_VALUE, 4);
    ASSERT_EQ(Card(kV).cType, NET_MODEL_OEM);
    NetImage image;
    LogCapture log;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(image.Save(bytes)) << log.Text();
    PortOut(base, OEM_CMD_SWITCH_BACK, 4);
    ASSERT_EQ(Card(kV).cType, NET_MODEL_VIRTIO);

    ASSERT_TRUE(image.Resume(bytes)) << log.Text();
    EXPECT_EQ(Card(kV).cType, NET_MODEL_OEM);
    EXPECT_EQ(Card(kV).NotifyHook, oem_notify);
    EXPECT_TRUE(g_NetLayer.uNetPollMask >> kV & 1);
    EXPECT_EQ(PortIn(uint16_t(base + 0x0C), 4), 1u) << "the paravirtual card's link register";
    PortOut(base, OEM_CMD_SWITCH_BACK, 4);
    EXPECT_EQ(Card(kV).cType, NET_MODEL_VIRTIO);
    SetVirtioReg(kV, VIRTIO_PCI_QUEUE_SEL, 1, 2);
    EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_QUEUE_PFN, 4), uint32_t(kTxRing >> 12));
}

// An image whose ring lies outside guest RAM, whose queue selector is out
// of range or whose ports run past the port space fails the load.
TEST_F(VirtioNetTest, AnImageWithRingsOrPortsThisMachineCannotTakeFailsTheLoad)
{
    StartCards();
    Bring(0);
    NetImage image;
    LogCapture log;
    PciVirtIODevice& d = Card(kV).virtio.vdev;
    const uint32_t pfn = d.queues[1].vq.pfn, base = d.io_base;
    struct Case {
        const char* what;
        std::function<void()> corrupt;
    };
    const auto repair = [&] {
        d.queues[1].vq.pfn = pfn;
        d.io_base = base;
        d.current_queue = 0;
    };
    const Case cases[] = {
        {"ring outside RAM", [&] { d.queues[1].vq.pfn = 0xFFFF0; }},
        {"ports past the port space", [&] { d.io_base = 0xFFF0; }},
        {"queue selector", [&] { d.current_queue = 16; }},
    };
    std::vector<uint8_t> bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.corrupt();
        ASSERT_TRUE(image.Save(bytes)) << log.Text();
        repair();
        EXPECT_FALSE(image.Resume(bytes));
        repair();
    }
    ASSERT_TRUE(image.Save(bytes));
    ASSERT_TRUE(image.Resume(bytes)) << log.Text();
    SetVirtioReg(kV, VIRTIO_PCI_QUEUE_SEL, 1, 2);
    EXPECT_EQ(VirtioReg(kV, VIRTIO_PCI_QUEUE_PFN, 4), uint32_t(kTxRing >> 12));
}

} // namespace
