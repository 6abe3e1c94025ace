// The NE2000/RTL8029 card through its ports: the driver's bring-up,
// remote DMA, transmission into the host's ring, reception into the card's
// ring, and the accesses a guest can aim outside the card's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Emulation/IoPorts.h"
#include "Emulation/Network/Ne2k.h"
#include "network/Ne2kMachine.h"

using namespace Mon;

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class Ne2kTest : public Ne2kMachine {};

TEST_F(Ne2kTest, IdentityPromAndFixedRegisters)
{
    Start();
    EXPECT_EQ(PciConfigRead(netcard_pci_addr(0), 0), 0x802910ECu);
    EXPECT_EQ(PciConfigRead(netcard_pci_addr(0), 0x08) >> 16, 0x0200u);
    Init();
    // The PROM holds each address byte twice, then the word-mode mark.
    const std::vector<uint8_t> prom = DmaRead(0, 32);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(prom[2 * i], kMac[i]);
        EXPECT_EQ(prom[2 * i + 1], kMac[i]);
    }
    EXPECT_EQ(prom[30], 0x57);
    EXPECT_EQ(In(0x0A), 0x50u);
    EXPECT_EQ(In(0x0B), 0x43u);
    Page(3);
    EXPECT_EQ(In(0x0E), 0x29u);
    EXPECT_EQ(In(0x0F), 0x80u);
    EXPECT_EQ(In(0x03), 0u);
    Page(0);
}

// The driver's transmit: the frame written by remote DMA reaches the host's
// ring whole, the card reports it sent and the host is kicked.
TEST_F(Ne2kTest, RemoteDmaAndTransmitReachTheHost)
{
    Start();
    Init();
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].code, NETREQ_RX_ENABLE);
    EXPECT_EQ(Buf().rec_filter, NET_REC_FILTER_ON);
    const std::vector<uint8_t> frame = Frame(kPeer, kMac, 98, 3);
    DmaWrite(0x4000, frame);
    EXPECT_EQ(In(0x07) & 0x40, 0x40u) << "remote DMA complete";
    EXPECT_EQ(DmaRead(0x4000, 98), frame);
    Out(0x07, 0xFF);
    Transmit(0x40, 98);
    EXPECT_EQ(In(0x07) & 0x0A, 0x02u);
    EXPECT_EQ(In(0x04) & 0x01, 0x01u);
    EXPECT_TRUE(IntxAsserted());
    EXPECT_EQ(activations_, 1u);
    const auto sent = HostTake();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], frame);
}

// Reception: header {RSR, next page, length + 4}, frames below 60 bytes
// padded, the ring wrapping at PSTOP, and a frame for another station or
// too long left out.
TEST_F(Ne2kTest, ReceiveRing)
{
    Start();
    Init(0x46, 0x50);
    const std::vector<uint8_t> small = Frame(kMac, kPeer, 42, 1);
    HostReceive(small);
    EXPECT_EQ(Regs().cCurrentPage, 0x48);
    std::vector<uint8_t> got = DmaRead(0x4700, 4 + 60);
    EXPECT_EQ(got[0] & 1, 1);
    EXPECT_EQ(got[1], 0x48);
    EXPECT_EQ(got[2] | got[3] << 8, 64);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), got.begin() + 4));
    EXPECT_TRUE(std::all_of(got.begin() + 4 + 42, got.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(In(0x07) & 1, 1u);
    EXPECT_TRUE(IntxAsserted());

    // Free the ring, then a frame that wraps from page 0x4F to 0x46.
    Out(0x03, 0x47);
    Out(0x07, 0x01);
    Regs().cCurrentPage = 0x4F;
    Out(0x03, 0x4E);
    const std::vector<uint8_t> big = Frame(kBroadcast, kPeer, 600, 9);
    HostReceive(big);
    EXPECT_EQ(Regs().cCurrentPage, 0x46 + 2);
    got = DmaRead(0x4F00, 256);
    EXPECT_EQ(got[2] | got[3] << 8, 604);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 252, got.begin() + 4));
    got = DmaRead(0x4600, 600 - 252);
    EXPECT_TRUE(std::equal(big.begin() + 252, big.end(), got.begin()));
    EXPECT_EQ(Regs().RSR & 0x20, 0x20);

    // Not for this station, and longer than any frame: both dropped.
    const uint8_t other[6] = {0x02, 1, 2, 3, 4, 5};
    HostReceive(Frame(other, kPeer, 64, 2));
    HostReceive(Frame(kMac, kPeer, 1600, 2));
    EXPECT_EQ(Regs().cCurrentPage, 0x48);
    EXPECT_EQ(Buf().recv_head, Buf().recv_tail);
}

// A frame that does not fit the card's ring waits in the host's ring until
// the driver frees pages.
TEST_F(Ne2kTest, FullRingKeepsTheFrame)
{
    Start();
    Init(0x46, 0x4C);
    HostReceive(Frame(kMac, kPeer, 700, 1));
    HostReceive(Frame(kMac, kPeer, 700, 2));
    EXPECT_EQ(Regs().cCurrentPage, 0x4A);
    EXPECT_NE(Buf().recv_head, Buf().recv_tail);
    Out(0x03, 0x49);              // the first frame read: the second comes in, wrapped
    EXPECT_EQ(Buf().recv_head, Buf().recv_tail);
    EXPECT_EQ(Regs().cCurrentPage, 0x47);
}

// Transmissions the card refuses or cuts: a source outside the 16 KB buffer
// memory ends in the transmit-error path with nothing sent (the bytes there
// are the monitor's), and a count beyond the largest frame is cut to it.
TEST_F(Ne2kTest, TransmitSourceAndLengthBounds)
{
    struct Case {
        uint8_t page;
        uint16_t length;
        bool refused;
        uint32_t sent;
    };
    const Case cases[] = {
        {0x00, 64, true, 0},          // the PROM
        {0x3F, 512, true, 0},         // starts below the memory
        {0x7F, 512, true, 0},         // runs past its end
        {0x80, 64, true, 0},          // beyond the card's space
        {0xC0, 0xFFFF, true, 0},
        {0x7F, 256, false, 256},      // the last page exactly
        {0x40, 0x4000, false, NET_MAX_FRAME},
    };
    Start();
    Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << int(c.page) << " length " << c.length);
        Out(0x07, 0xFF);
        Transmit(c.page, c.length);
        const uint32_t isr = In(0x07);
        EXPECT_EQ(isr & 0x08, c.refused ? 0x08u : 0u);
        EXPECT_EQ(isr & 0x02, c.refused ? 0u : 0x02u);
        EXPECT_EQ(In(0x04), c.refused ? 0x08u : 0x01u);
        EXPECT_EQ(In(0) & 0x04, 0u);
        const auto sent = HostTake();
        ASSERT_EQ(sent.size(), c.refused ? 0u : 1u);
        if (!c.refused) {
            EXPECT_EQ(sent[0].size(), c.sent);
        }
    }
}

// A 2- or 4-byte data-port element at the end of card memory stays inside
// the card's 32 KB space: its bytes past 0x7FFF land in the PROM's scratch.
TEST_F(Ne2kTest, DataPortElementsAtTheEndOfMemory)
{
    Start();
    Init();
    Out(0x0E, 0x48);              // byte mode: the element size is the access
    for (uint32_t size : {2u, 4u}) {
        SCOPED_TRACE(size);
        Out(0x0A, 8);
        Out(0x0B, 0);
        Out(0x08, 0xFF);
        Out(0x09, 0x7F);
        Out(0, 0x12);
        Out(0x10, 0xA1B2C3D4, size);
        EXPECT_EQ(Regs().aNetMemBuffer[NE2K_MEM_BYTES - 1], 0xD4);
        Out(0x08, 0xFE);
        Out(0x09, 0x7F);
        Out(0, 0x0A);
        const uint32_t v = In(0x10, size);
        EXPECT_EQ(v & 0xFFFF, 0xD400u | Regs().aNetMemBuffer[NE2K_MEM_BYTES - 2]);
        if (size == 4)
            EXPECT_EQ(v >> 16, uint32_t(Regs().aProm[0] | Regs().aProm[1] << 8));
    }
}

TEST_F(Ne2kTest, LoopbackFifoWithCrc)
{
    Start();
    Init();
    std::vector<uint8_t> bytes(16);
    for (uint32_t i = 0; i < 16; i++)
        bytes[i] = uint8_t(0x10 + i);
    DmaWrite(0x4000, bytes);
    Out(0x0D, 0x02);              // internal loopback, CRC on
    Transmit(0x40, 14);
    EXPECT_TRUE(HostTake().empty());
    uint8_t fed[8];
    for (uint32_t i = 0; i < 8; i++)
        fed[i] = bytes[1 + 2 * i];
    const uint32_t crc = Ne2kCrc(0xFFFFFFFF, fed, 8);
    const uint8_t expected[8] = {uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24), 11, 0, 0, fed[6],
                                 uint8_t(crc)};
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(In(0x06), expected[i]) << i;
}

// The 93C46 read command shifts out a 0, then the word most significant
// bit first.
TEST_F(Ne2kTest, EepromReadCommand)
{
    Start();
    Init();
    Page(3);
    auto clock = [this](uint32_t bit) {
        Out(0x01, 0x80 | 0x08 | 0x04 | (bit << 1));
        Out(0x01, 0x80 | 0x08 | (bit << 1));
    };
    Out(0x01, 0x80 | 0x08);
    const uint32_t command = 0x180 | 1;   // read word 1
    for (int b = 8; b >= 0; b--)
        clock((command >> b) & 1);
    uint32_t word = 0;
    for (int b = 0; b < 17; b++) {
        clock(0);
        word = word << 1 | (In(0x01) & 1);
    }
    EXPECT_EQ(word, uint32_t(kMac[0] | kMac[1] << 8));
    Page(0);
}

// A seeded random sequence of register and data-port accesses, with the
// host's receive ring filled with frames of every length, including ones
// the host may not write: nothing steps outside the card's record or its
// buffer, and every transmit entry is a frame of at most the largest size.
TEST_F(Ne2kTest, RandomRegisterSequence)
{
    Start();
    Init();
    std::mt19937 rng(20261216);
    for (uint32_t step = 0; step < 20000; step++) {
        const uint32_t r = rng();
        const uint32_t offset = r & 0x1F;
        const uint32_t size = 1u << ((r >> 5) % 3);
        if (offset >= 0x18 && (r >> 8) % 64)
            continue;
        if ((r >> 7) & 1) {
            uint8_t data[4 * 16];
            for (uint8_t& b : data)
                b = uint8_t(rng());
            const uint32_t count = offset >= 0x10 ? 1 + (r >> 12) % 16 : 1;
            IoPortWrite(uint16_t(kBase + offset), size, data, count);
        } else {
            uint8_t data[4 * 16];
            IoPortRead(uint16_t(kBase + offset), size, data, offset >= 0x10 ? 1 + (r >> 12) % 16 : 1);
        }
        if (step % 97 == 0) {
            NetBuffHeader& b = Buf();
            uint8_t* at = NetRecvRing(&b) + (b.recv_tail & (NET_RING_BYTES - 1));
            const uint16_t word = uint16_t(rng());
            std::memcpy(at, &word, sizeof word);
            b.recv_tail = b.recv_tail + NetEntryBytes(std::min<uint32_t>(word & NET_LENGTH_MASK, 1514));
            if (step % 3 == 0)
                b.recv_tail = rng();
            Notify();
        }
        if (step % 50 == 0) {
            for (const auto& f : HostTake())
                ASSERT_LE(f.size(), NET_MAX_FRAME);
        }
    }
}

} // namespace
