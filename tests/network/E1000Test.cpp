// The 8254x cards through a scripted driver: the PCI function, the EEPROM
// (EERD and Microwire), the PHY behind MDIC, the register table and the
// IOADDR/IODATA pair, interrupts over INTx, MSI and MSI-X with IVAR, the
// transmit kick and its completion, receive rings of every descriptor
// format, the timers and the statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/OemNet.h"
#include "network/E1000Machine.h"

using namespace Mon;

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr uint8_t kModels[2] = {NET_MODEL_E1000, NET_MODEL_E1000E};

class E1000 : public E1000Machine {};
class E1000Model : public E1000Machine, public testing::WithParamInterface<uint8_t> {};
INSTANTIATE_TEST_SUITE_P(Models, E1000Model, testing::ValuesIn(kModels));

// Each model's identity, capabilities and BAR sizes.
TEST_P(E1000Model, PciFunctionOfEachModel)
{
    const uint8_t model = GetParam();
    StartE1000(model);
    const uint32_t bdf = netcard_pci_addr(0);
    EXPECT_EQ(PciConfigRead(bdf, 0), model == NET_MODEL_E1000E ? 0x10D38086u : 0x100F8086u);
    EXPECT_EQ(PciConfigRead(bdf, 0x08) >> 8, 0x020000u);
    PCIDevice_t* dev = Card().pPciDevice;
    EXPECT_EQ(dev->msi.cap_off, 0xF0);
    EXPECT_EQ(dev->msix.table != nullptr, model == NET_MODEL_E1000E);
    EXPECT_EQ(PciConfRead(dev, 0x100, 2), 3u) << "serial number capability";
    EXPECT_NE(Reg(0x008) & E1000_STATUS_LU, 0u) << "the host's cable is in";
    EXPECT_EQ(Reg(0x000), 0x00000A09u);
}

// The EEPROM: 64 words adding up to 0xBABA with the MAC in words 0-2,
// through EERD on both models; beyond word 63 the 82574L reads 0xFFFF.
TEST_P(E1000Model, EepromThroughEerd)
{
    const uint8_t model = GetParam();
    StartE1000(model);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 64; i++)
        sum = uint16_t(sum + EepromWord(i));
    EXPECT_EQ(sum, 0xBABA);
    const uint8_t* mac = Card().aConfiguredMac;
    EXPECT_EQ(EepromWord(0), mac[0] | mac[1] << 8);
    EXPECT_EQ(EepromWord(2), mac[4] | mac[5] << 8);
    EXPECT_EQ(EepromWord(11), model == NET_MODEL_E1000E ? 0x10D3 : 0x100F);
    EXPECT_NE(Reg(0x14) & (model == NET_MODEL_E1000E ? 0x2u : 0x10u), 0u) << "done";
    if (model == NET_MODEL_E1000E) {
        EXPECT_EQ(EepromWord(64), 0xFFFF);
        EXPECT_NE(Reg(0x14) & 2, 0u);
    }
}

// Microwire through EECD: the request is granted, a READ of word 0 shifts
// out words 0, 1 and 2 while CS stays high; an EWEN then WRITE changes a
// word that EERD reads back.
TEST_F(E1000, EepromThroughMicrowire)
{
    StartE1000(NET_MODEL_E1000);
    SetReg(0x10, 0x40);
    EXPECT_EQ(Reg(0x10) & 0xC0, 0xC0u);
    auto clock = [&](uint32_t di) {
        SetReg(0x10, 0x40 | 2 | (di ? 4 : 0));
        SetReg(0x10, 0x40 | 2 | 1 | (di ? 4 : 0));
        return (Reg(0x10) >> 3) & 1;
    };
    auto command = [&](uint32_t bits, uint32_t count) {
        for (uint32_t i = count; i-- > 0;)
            clock(bits >> i & 1);
    };
    command(1, 1);
    command(0x80, 8);     // READ, address 0
    std::vector<uint16_t> words(3);
    for (uint16_t& w : words)
        for (int b = 0; b < 16; b++)
            w = uint16_t(w << 1 | clock(0));
    EXPECT_EQ(words[0], EepromWord(0));
    EXPECT_EQ(words[1], EepromWord(1));
    EXPECT_EQ(words[2], EepromWord(2));
    SetReg(0x10, 0x40);   // CS low
    command(1, 1);
    command(0x45, 8);     // WRITE, address 5
    command(0x1234, 16);
    SetReg(0x10, 0x40);
    EXPECT_EQ(EepromWord(5), 0x1234);
}

// The PHY behind MDIC: identification, the error bit for another PHY
// address, control and status semantics, and the 82574L's pages.
TEST_F(E1000, PhyThroughMdic)
{
    StartE1000(NET_MODEL_E1000E);
    EXPECT_EQ(PhyRead(2), 0x0141);
    EXPECT_EQ(PhyRead(3), 0x0CB1);
    EXPECT_EQ(Reg(0x20) & 0x50000000u, 0x10000000u) << "ready, no error";
    SetReg(0x20, 2u << 26 | 2u << 21 | 2u << 16);
    EXPECT_NE(Reg(0x20) & 0x40000000u, 0u) << "PHY address 2";
    EXPECT_NE(PhyRead(1) & 0x20, 0) << "auto-negotiation complete";
    PhyWrite(0, 0x8000);
    EXPECT_EQ(PhyRead(0), 0x1140) << "a reset write is ignored";
    PhyWrite(0, 0x1340);
    EXPECT_EQ(PhyRead(0), 0x1140);
    EXPECT_EQ(S().lsc_pending, 1) << "restart: LSC in 5 s";
    PhyWrite(22, 2);
    EXPECT_EQ(PhyRead(21), 0x1006);
    const uint16_t reg19 = PhyRead(19);
    PhyWrite(19, 0x5555);
    EXPECT_EQ(PhyRead(19), reg19);
    PhyWrite(16, 0x7777);
    EXPECT_EQ(PhyRead(16), 0x7777);
    PhyWrite(22, 7);
    EXPECT_EQ(PhyRead(16), 0xFFFF);
    PhyWrite(22, 0);
    EXPECT_EQ(PhyRead(16), 0x0068);
}

// The register table: unlisted and write-only offsets, the 82545EM's
// missing MSI-X registers, PBA's writable bits, the reset through CTRL,
// narrow accesses, and the IOADDR/IODATA pair onto the same places.
TEST_F(E1000, RegisterTableAndIoWindow)
{
    StartE1000(NET_MODEL_E1000);
    EXPECT_EQ(Reg(0x0D8), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(0x034), 0xFFFFFFFFu);
    for (uint32_t offset : {0x0DCu, 0x0E0u, 0x0E4u}) {
        SetReg(offset, 0x1234);
        EXPECT_EQ(Reg(offset), 0u) << std::hex << offset;
    }
    const uint32_t pba = Reg(0x1000);
    SetReg(0x1000, 0xFFFFFFFF);
    EXPECT_EQ(Reg(0x1000), (pba & ~0x3Fu) | 0x3F);
    SetReg(0x400, 0x1234 & ~E1000_TCTL_EN);
    SetReg(0x018, 0x55);
    SetReg(0x000, E1000_CTRL_RST | E1000_CTRL_PHY_RST);
    EXPECT_EQ(Reg(0x000), 0x00000A09u);
    EXPECT_EQ(Reg(0x018), 0x200u);
    EXPECT_EQ(Reg(0x400), 0x1234u & ~E1000_TCTL_EN) << "TCTL keeps its value";
    EXPECT_EQ(S().just_reset, 1);
    SetReg(0x0C4, 0xAABBCCDD, 1);
    EXPECT_EQ(Reg(0x0C4), 0u) << "a byte write does nothing";
    EXPECT_EQ(PhysRead(E1000Bar0(0) + 0x10000), 0u);
    EXPECT_EQ(IoRead(0x1000), Reg(0x1000));
    SetShared(0x6000, 0xCAFE);
    EXPECT_EQ(IoRead(0x6000), 0xCAFEu);
    // Pages 1-15 are the shared pages themselves; page 0 and the upper
    // half have none.
    PhyMemRange* range = PhyMemFindRange(uint32_t(E1000Bar0(0) >> PAGE_SHIFT));
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->uLastPage - range->uFirstPage + 1, E1000_BAR0_PAGES);
    EXPECT_EQ(range->pfnMapPage(range, 6, 0, 0), S().aSharedPages[6]);
    EXPECT_EQ(range->pfnMapPage(range, 0, 0, 0), PHY_NO_HOST_PAGE);
    EXPECT_EQ(range->pfnMapPage(range, 16, 0, 0), PHY_NO_HOST_PAGE);
    IoWrite(0x0C4, 77);
    EXPECT_EQ(Reg(0x0C4), 77u);
    EXPECT_EQ(IoRead(0x10000), 0xFFFFFFFFu);
    uint32_t words[2] = {0x0C4, 0x0C4};
    IoPortWrite(E1000Ports(0), 4, words, 2);
    PortOut(E1000Ports(0), 0x008);
    uint32_t value = 0x1111;
    IoPortWrite(uint16_t(E1000Ports(0) + 4), 4, &value, 1);
    EXPECT_EQ(Reg(0x0C4), 77u) << "the repeated IOADDR write was ignored";
}

// INTx: the first interrupt after a device reset is held 15 ms; IMC of
// the last pending cause lowers the line; ICR reads and clears.
TEST_F(E1000, IntxHeldAfterResetThenReadAndClear)
{
    StartE1000(NET_MODEL_E1000);
    SetReg(0x000, E1000_CTRL_RST);
    SetReg(0x0D0, E1000_ICR_LSC);
    SetReg(0x0C8, E1000_ICR_LSC);
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(S().block_irq, 1);
    FireBlockTimer();
    EXPECT_TRUE(IntxAsserted());
    SetReg(0x0D8, E1000_ICR_LSC);
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(S().ICR.uCell, E1000_ICR_LSC) << "bit 31 goes with the line";
    SetReg(0x0D0, E1000_ICR_LSC);
    EXPECT_TRUE(IntxAsserted()) << "unmasking a pending cause raises at once";
    EXPECT_EQ(Reg(0x0C0), E1000_ICR_LSC | E1000_ICR_ASSERTED);
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(Reg(0x0C0), 0u);
}

// MSI: the message goes out at once, even right after a reset.
TEST_F(E1000, MsiMessageAtOnce)
{
    StartE1000(NET_MODEL_E1000);
    EnableMsi();
    SetReg(0x000, E1000_CTRL_RST);
    SetReg(0x0D0, E1000_ICR_RXT0);
    SetReg(0x0C8, E1000_ICR_RXT0);
    EXPECT_TRUE(IrrHas(0, kMsiVector));
    EXPECT_FALSE(IntxAsserted());
}

// MSI-X with IVAR on the 82574L: RXQ0 goes to its vector and is cleared
// from ICR by EIAC; LSC goes through the OTHER field and sets OTHER.
TEST_F(E1000, MsixVectorsThroughIvar)
{
    StartE1000(NET_MODEL_E1000E);
    EnableMsix();
    SetReg(0x0E4, 0x9 | 0xA << 16);
    SetReg(0x0DC, E1000_ICR_RXQ0);
    SetReg(0x0D0, E1000_ICR_RXQ0 | E1000_ICR_LSC);
    SetReg(0x0C8, E1000_ICR_RXQ0);
    EXPECT_TRUE(IrrHas(0, kMsixVector + 1));
    EXPECT_FALSE(IrrHas(0, kMsixVector + 2));
    EXPECT_EQ(S().ICR.uCell & E1000_ICR_RXQ0, 0u);
    ClearIrr(0);
    SetReg(0x0C8, E1000_ICR_LSC);
    EXPECT_TRUE(IrrHas(0, kMsixVector + 2));
    EXPECT_NE(S().ICR.uCell & E1000_ICR_OTHER, 0u);
    EXPECT_FALSE(IntxAsserted());
}

// Transmit: TDT while TCTL.EN is clear only stores; with it set the host
// is woken and the 200 ms timer armed once; the timer raises TXDW (and
// TXQ0 on the 82574L); reading ICR first cancels it and records TDH; the
// host's completion mark raises TXDW through the notify pass.
TEST_F(E1000, TransmitKickTimerAndCompletion)
{
    StartE1000(NET_MODEL_E1000E);
    SetReg(0x0D0, E1000_ICR_TXDW);
    SetReg(E1000_TDT, 1);
    EXPECT_EQ(activations_, 0u);
    EXPECT_EQ(S().tx_complete[0], 0);
    SetReg(0x400, E1000_TCTL_EN);
    EXPECT_EQ(activations_, 0u) << "enabling does not kick";
    SetReg(E1000_TDT, 2);
    SetReg(E1000_TDT, 3);
    EXPECT_EQ(S().tx_complete[0], 1);
    EXPECT_TRUE(TimerIsQueued(&S().txdw_timer[0]));
    EXPECT_GE(activations_, 1u);
    FireTxdw(0);
    EXPECT_EQ(S().ICR.uCell & (E1000_ICR_TXDW | E1000_ICR_TXQ0), E1000_ICR_TXDW | E1000_ICR_TXQ0);
    Reg(0x0C0);
    SetReg(E1000_TDT, 4);
    SetShared(E1000_TDH, 3);
    EXPECT_EQ(Reg(0x0C0), 0u);
    EXPECT_FALSE(TimerIsQueued(&S().txdw_timer[0]));
    EXPECT_EQ(Shared(E1000_SH_LAST_TXDW_TDH0) & 0xFFFF, 3u);
    E1000Shared()[E1000_SH_TXDW_PENDING0] = 1;
    Notify();
    EXPECT_NE(S().ICR.uCell & E1000_ICR_TXDW, 0u);
    EXPECT_EQ(E1000Shared()[E1000_SH_TXDW_PENDING0], 0);
    SetReg(0x400, 0);
    ASSERT_FALSE(requests_.empty());
    EXPECT_EQ(requests_.back().code, uint32_t(NETREQ_DEVICE_RESET));
}

struct DeliveryCase {
    uint8_t model;
    int delivery;     // 0 INTx, 1 MSI, 2 MSI-X
};
class E1000Delivery : public E1000Machine, public testing::WithParamInterface<DeliveryCase> {};
INSTANTIATE_TEST_SUITE_P(Deliveries, E1000Delivery,
                         testing::Values(DeliveryCase{NET_MODEL_E1000, 0}, DeliveryCase{NET_MODEL_E1000, 1},
                                         DeliveryCase{NET_MODEL_E1000E, 0}, DeliveryCase{NET_MODEL_E1000E, 2}));

// A frame sent comes back: the host walks the transmit ring, the frame is
// received into the legacy ring with its length (check sequence counted),
// DD|EOP, RDH moved, and TXDW and RXT0 delivered over INTx, MSI and MSI-X.
TEST_P(E1000Delivery, FrameSentComesBack)
{
    const DeliveryCase c = GetParam();
    StartE1000(c.model);
    Buf().cable = 0;
    if (c.delivery == 1)
        EnableMsi();
    if (c.delivery == 2) {
        EnableMsix();
        SetReg(0x0E4, 0x8 | 0x9 << 8);     // RXQ0 vector 0, TXQ0 vector 1
    }
    StartRings();
    SetReg(0x0D0, E1000_ICR_TXDW | E1000_ICR_RXT0 | E1000_ICR_RXQ0 | E1000_ICR_TXQ0);
    const std::vector<uint8_t> frame = Frame(Card().aConfiguredMac, kPeer, 42, 9);
    Transmit(0, frame);
    const auto sent = HostTransmit();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], frame);
    HostReceive(sent[0]);
    EXPECT_EQ(RxLength(0), 64) << "42 bytes, pad to 60 and the check sequence";
    EXPECT_EQ(RxStatus(0), 0x03);
    EXPECT_EQ(RxBuffer(0, 42), frame);
    EXPECT_EQ(RxBuffer(0, 43)[42], 0) << "pad bytes are not written";
    EXPECT_EQ(Reg(E1000_RDH), 1u);
    if (c.delivery == 0) {
        EXPECT_TRUE(IntxAsserted());
        EXPECT_EQ(Reg(0x0C0) & (E1000_ICR_TXDW | E1000_ICR_RXT0), E1000_ICR_TXDW | E1000_ICR_RXT0);
    } else if (c.delivery == 1) {
        EXPECT_TRUE(IrrHas(0, kMsiVector));
    } else {
        EXPECT_TRUE(IrrHas(0, kMsixVector + 0));
        EXPECT_TRUE(IrrHas(0, kMsixVector + 1));
    }
}

// Receive edge cases on a legacy ring: frame sizes against LPE, a frame
// over two descriptors, RDT equal to the ring size, a full ring that
// stalls until RDT moves, and invalid pointers.
TEST_F(E1000, ReceiveLegacyEdges)
{
    StartE1000(NET_MODEL_E1000);
    Buf().cable = 0;
    StartRings(E1000_RCTL_SECRC);
    HostReceive(Frame(Card().aConfiguredMac, kPeer, 1522, 1));
    EXPECT_EQ(RxLength(0), 1522);
    HostReceive(Frame(Card().aConfiguredMac, kPeer, 1523, 1));
    EXPECT_EQ(Reg(E1000_RDH), 1u) << "1523 bytes without LPE are dropped";
    EXPECT_EQ(NetStatRead(&Card(), 7), 1u);
    SetReg(0x100, E1000_RCTL_EN | E1000_RCTL_BAM | E1000_RCTL_LPE | E1000_RCTL_SECRC | 2u << 16);   // 512 bytes
    const std::vector<uint8_t> big = Frame(Card().aConfiguredMac, kPeer, 700, 3);
    Buf().recv_tail = Buf().recv_head;
    {
        // Checksums verified by the host: only the first descriptor says so.
        NetBuffHeader& b = Buf();
        uint8_t* at = NetRecvRing(&b) + (b.recv_tail & (NET_RING_BYTES - 1));
        const uint16_t word = uint16_t(big.size() | NET_RECV_CHECKSUMS_OK);
        std::memcpy(at, &word, 2);
        std::memcpy(at + 2, big.data(), big.size());
        b.recv_tail = b.recv_tail + NetEntryBytes(uint32_t(big.size()));
        Notify();
    }
    EXPECT_EQ(RxLength(1), 512);
    EXPECT_EQ(RxStatus(1), 0x71);
    EXPECT_EQ(RxLength(2), 188);
    EXPECT_EQ(RxStatus(2), 0x03);
    EXPECT_EQ(RxBuffer(2, 188), std::vector<uint8_t>(big.begin() + 512, big.end()));
    // The ring full: RDH meets RDT, the frame waits and RDT lets it in.
    SetReg(E1000_RDT, 3);
    HostReceive(Frame(Card().aConfiguredMac, kPeer, 60, 4));
    EXPECT_EQ(Card().cE1000RxStalled, 1);
    EXPECT_NE(Buf().recv_head, Buf().recv_tail);
    Buf().recv_pending = 0;
    SetReg(E1000_RDT, 5);
    EXPECT_EQ(Buf().recv_pending, 1u) << "a new notify pass is asked for";
    Notify();
    EXPECT_EQ(Reg(E1000_RDH), 4u);
    // RDT at the ring size is taken as the last slot; beyond it every frame
    // is dropped.
    SetReg(E1000_RDT, kSlots);
    HostReceive(Frame(Card().aConfiguredMac, kPeer, 60, 5));
    EXPECT_EQ(Reg(E1000_RDH), 5u);
    SetReg(E1000_RDT, kSlots + 3);
    HostReceive(Frame(Card().aConfiguredMac, kPeer, 60, 6));
    EXPECT_EQ(Reg(E1000_RDH), 5u);
    EXPECT_EQ(Buf().recv_head, Buf().recv_tail);
}

// A ring the guest placed outside its RAM, and buffers there: frames are
// lost, the monitor goes on.
TEST_F(E1000, RingOutsideGuestRamDropsFrames)
{
    StartE1000(NET_MODEL_E1000);
    Buf().cable = 0;
    SetShared(E1000_RDBAL, 0xF0000000);
    SetShared(E1000_RDLEN, kSlots * 16);
    SetReg(E1000_RDT, 4);
    SetReg(0x400, E1000_TCTL_EN);
    SetReg(0x100, E1000_RCTL_EN);
    HostReceive(Frame(Card().aConfiguredMac, kPeer, 60, 1));
    EXPECT_EQ(Buf().recv_head, Buf().recv_tail);
    EXPECT_EQ(Reg(E1000_RDH), 0u);
}

// The 82574L's extended and packet-split descriptors.
TEST_F(E1000, ReceiveExtendedAndPacketSplit)
{
    StartE1000(NET_MODEL_E1000E);
    Buf().cable = 0;
    SetShared(E1000_RFCTL, E1000_RFCTL_EXSTEN);
    StartRings(E1000_RCTL_SECRC);
    EXPECT_EQ(E1000Shared()[E1000_SH_RX_DESC_TYPE], E1000_RX_EXTENDED);
    const std::vector<uint8_t> frame = Frame(Card().aConfiguredMac, kPeer, 100, 2);
    HostReceive(frame);
    uint32_t status;
    uint16_t length;
    PhyMemRead(kRxRing + 8, 4, &status);
    PhyMemRead(kRxRing + 12, 2, &length);
    EXPECT_EQ(status, 0x03u);
    EXPECT_EQ(length, 100);
    EXPECT_EQ(RxBuffer(0, 100), frame);
    EXPECT_NE(S().ICR.uCell & E1000_ICR_RXQ0, 0u);

    // Packet split: a 128-byte header buffer and 1 KB buffer 1; two slots
    // per descriptor.
    SetShared(E1000_PSRCTL, 1 | 1 << 8);
    for (uint32_t d = 0; d < kSlots / 2; d++) {
        const uint64_t a[4] = {kRxData + 0x1000ull * d, kRxData + 0x1000ull * d + 0x400, 0, 0};
        PhyMemWrite(kRxRing + 32 * d, 32, a);
    }
    SetShared(E1000_RDH, 0);
    SetReg(E1000_RDT, kSlots - 2);
    SetReg(0x100, E1000_RCTL_EN | E1000_RCTL_SECRC | 1u << 10);
    EXPECT_EQ(E1000Shared()[E1000_SH_RX_DESC_TYPE], E1000_RX_PACKET_SPLIT);
    EXPECT_EQ(Shared(E1000_SH_RX_BUF_SIZE) & 0xFFFF, 128u + 1024u);
    const std::vector<uint8_t> split = Frame(Card().aConfiguredMac, kPeer, 300, 5);
    HostReceive(split);
    uint16_t hdr, len1;
    PhyMemRead(kRxRing + 8, 4, &status);
    PhyMemRead(kRxRing + 12, 2, &hdr);
    PhyMemRead(kRxRing + 18, 2, &len1);
    EXPECT_EQ(status, 0x03u);
    EXPECT_EQ(hdr, 128);
    EXPECT_EQ(len1, 172);
    std::vector<uint8_t> head(128), rest(172);
    PhyMemRead(kRxData, 128, head.data());
    PhyMemRead(kRxData + 0x400, 172, rest.data());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), split.begin()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), split.begin() + 128));
    EXPECT_EQ(Reg(E1000_RDH), 2u);
}

// The flood detector: receive interrupts without RDT moving block the
// card's interrupts; the hang check lowers and re-raises a stuck line.
TEST_F(E1000, FloodAndHangChecks)
{
    StartE1000(NET_MODEL_E1000);
    SetReg(0x0D0, E1000_ICR_RXT0);
    for (int i = 0; i < 1026 && !S().block_irq; i++) {
        SetReg(0x0C8, E1000_ICR_RXT0);
        Reg(0x0C0);
    }
    EXPECT_EQ(S().block_irq, 1);
    EXPECT_EQ(g_E1000Module.bFloodLogged, 1);
    SetReg(0x100, 0);
    EXPECT_EQ(S().block_irq, 0) << "an RCTL write lifts the block";
    SetReg(0x0C8, E1000_ICR_RXT0);
    EXPECT_TRUE(IntxAsserted());
    e1000_check_for_hang(0);
    EXPECT_TRUE(IntxAsserted());
    e1000_check_for_hang(0);
    EXPECT_FALSE(IntxAsserted()) << "a cause pending for a whole period";
    EXPECT_EQ(S().block_irq, 1);
    FireBlockTimer();
    EXPECT_TRUE(IntxAsserted());
}

// The link: the host's cable change raises LSC and moves STATUS.LU; a
// PHY restart's LSC comes from the 5 s timer.
TEST_F(E1000, LinkChangeAndLscTimer)
{
    StartE1000(NET_MODEL_E1000);
    SetReg(0x0D0, E1000_ICR_LSC);
    for (uint32_t cable : {1u, 0u}) {
        Buf().cable = cable;
        Notify();
        EXPECT_EQ(Reg(0x008) & E1000_STATUS_LU, cable ? 0u : E1000_STATUS_LU);
        EXPECT_EQ(Reg(0x0C0) & E1000_ICR_LSC, E1000_ICR_LSC);
    }
    Notify();
    EXPECT_EQ(Reg(0x0C0), 0u) << "no change, no cause";
    PhyWrite(0, 0x1340);
    EXPECT_EQ(S().lsc_pending, 1);
    RTimer& t = S().lsc_timer;
    t.pfnCallback(t.uArgument);
    EXPECT_EQ(S().lsc_pending, 0);
    EXPECT_EQ(Reg(0x0C0) & E1000_ICR_LSC, E1000_ICR_LSC);
}

// Statistics: clear on read, the high half of a pair restarts its low
// half, two registers over one host counter keep their own counts.
TEST_F(E1000, StatisticsClearOnRead)
{
    StartE1000(NET_MODEL_E1000);
    auto add = [&](uint32_t counter, uint64_t by) {
        for (uint64_t i = 0; i < by; i++)
            NetStatAdd(&Card(), counter);
    };
    add(2, 5);
    EXPECT_EQ(Reg(0x4074), 5u);
    add(2, 3);
    EXPECT_EQ(Reg(0x4074), 3u);
    EXPECT_EQ(Reg(0x40D0), 8u) << "its own baseline";
    add(0, 100);
    EXPECT_EQ(Reg(0x4088), 100u);
    EXPECT_EQ(Reg(0x4088), 100u) << "the low half alone does not clear";
    EXPECT_EQ(Reg(0x408C), 0u);
    EXPECT_EQ(Reg(0x4088), 0u);
    EXPECT_EQ(Reg(0x4F00), 0u);
}

// The OEM switch value moves the card to vnt_eth; the guest's next
// enabling of I/O decoding brings it back with a reset.
TEST_F(E1000, SwitchToOemAndBack)
{
    StartE1000(NET_MODEL_E1000);
    SetReg(0x0C4, 99);
    uint32_t value = NET_OEM_SWITCH_VALUE;
    IoPortWrite(E1000Ports(0), 4, &value, 1);
    EXPECT_EQ(Card().cType, NET_MODEL_OEM);
    EXPECT_EQ(g_NetLayer.uNetE1000Mask & 1, 0u);
    EXPECT_EQ(Card().NotifyHook, oem_notify);
    PciConfigWrite(netcard_pci_addr(0), PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    PciConfigWrite(netcard_pci_addr(0), PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    EXPECT_EQ(Card().cType, NET_MODEL_E1000);
    EXPECT_EQ(g_NetLayer.uNetE1000Mask & 1, 1u);
    EXPECT_EQ(Card().NotifyHook, e1000_notify);
    EXPECT_EQ(IoRead(0x000), 0x00000A09u);
    bool toOem = false, toE1000 = false;
    for (const Request& r : requests_) {
        toOem |= r.code == NETREQ_TO_OEM;
        toE1000 |= r.code == NETREQ_TO_E1000;
    }
    EXPECT_TRUE(toOem);
    EXPECT_TRUE(toE1000);
}

// A seeded random sequence of register accesses through the real
// dispatch (BAR0 of every width, IOADDR/IODATA, notify passes with frames)
// on both models: nothing may fault or abort.
TEST_P(E1000Model, RandomRegisterSequence)
{
    const uint8_t model = GetParam();
    StartE1000(model);
    Buf().cable = 0;
    StartRings();
    std::mt19937 rng(0xE1000u + model);
    const uint32_t hot[] = {0x000, 0x010, 0x014, 0x020, 0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0DC, 0x0E0, 0x0E4, 0x100,
                            0x400, 0x1000, 0x2170, 0x2800, 0x2808, 0x2810, 0x2818, 0x3818, 0x3918, 0x4074,
                            0x408C, 0x5000, 0x5008, 0x5404};
    for (int i = 0; i < 4000; i++) {
        const uint32_t r = rng();
        const uint32_t offset = (r & 1) ? hot[rng() % (sizeof hot / sizeof hot[0])] : rng() % E1000_BAR0_BYTES;
        uint32_t value = rng();
        if (offset == 0x2808 || offset == 0x2810 || offset == 0x2818)
            value %= 0x400;
        const uint32_t size = 1u << (rng() % 3);
        switch (rng() % 6) {
        case 0: SetReg(offset & ~(size - 1), value, size); break;
        case 1: Reg(offset & ~(size - 1)); break;
        case 2: IoWrite(offset, value); break;
        case 3: IoRead(offset); break;
        case 4: HostReceive(Frame(Card().aConfiguredMac, kPeer, 14 + rng() % 1600, uint8_t(i))); break;
        default:
            E1000Shared()[E1000_SH_TXDW_PENDING0] = 1;
            Notify();
            break;
        }
        if (offset == 0 && (value & E1000_CTRL_RST))
            Buf().cable = 0;
    }
    if (Card().cType == NET_MODEL_OEM)
        PortOut(E1000Ports(0), OEM_CMD_SWITCH_BACK);
}

} // namespace
