// The paravirtual card on an NE2000 function: the switch and the way back
// with the poll timer, frames through the data ports both ways, the
// status and mask, statistics, and the rings reached through BAR 1.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/OemNet.h"
#include "network/Ne2kMachine.h"

using namespace Mon;

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

class OemNetTest : public Ne2kMachine {
protected:
    void Switch()
    {
        Out(0, NET_OEM_SWITCH_VALUE, 4);
        ASSERT_EQ(Card().cType, NET_MODEL_OEM);
    }
    bool Polled() const { return (g_NetLayer.uNetPollMask & 1) != 0; }
    bool TimerRunning() const { return (g_NetLayer.NetworkPollTimer.Flags & RTIMER_STARTED) != 0; }
    void Command(uint32_t value, uint32_t size = 2) { Out(0x00, value, size); }
    std::vector<uint8_t> ReadData(uint32_t length)
    {
        std::vector<uint8_t> bytes(length, 0xEE);
        IoPortRead(uint16_t(kBase + 0x06), 1, bytes.data(), length);
        return bytes;
    }
    void WriteFrame(const std::vector<uint8_t>& frame)
    {
        Out(0x04, uint32_t(frame.size()), 2);
        std::vector<uint8_t> copy = frame;
        IoPortWrite(uint16_t(kBase + 0x06), 1, copy.data(), copy.size());
    }
};

// Into the paravirtual card and back: the NE2000 ports go and come back
// with their registers, the card joins and leaves the poll timer, and the
// station address is the configured one again.
TEST_F(OemNetTest, SwitchAndBackWithThePollTimer)
{
    Start();
    Init();
    ASSERT_FALSE(Polled());
    Page(1);
    Out(0x01, 0x42);              // PAR0 rewritten by the driver
    Page(0);
    const uint8_t pstart = Regs().cPageStart;
    Switch();
    EXPECT_TRUE(Polled());
    EXPECT_TRUE(TimerRunning());
    EXPECT_EQ(std::memcmp(Card().aPhyAddress, kMac, 6), 0);
    EXPECT_EQ(Buf().rec_filter, 0u) << "the NE2000 stopped receiving";
    EXPECT_EQ(In(0x0C, 4), 1u) << "link";
    EXPECT_EQ(In(0x0E), 0xFFu) << "no NE2000 register there now";
    // The timer's pass kicks a transmit ring that has entries.
    Buf().send_pending = 1;
    Buf().send_tail = 0x10;
    const uint32_t before = activations_;
    NetStopPollTimer();
    NetStartPollTimer(NET_POLL_TIMER_USEC);
    NetDevKickAsyncAll();
    EXPECT_EQ(activations_, before + 1);
    Buf().send_head = Buf().send_tail;

    Command(OEM_CMD_SWITCH_BACK, 4);
    EXPECT_EQ(Card().cType, NET_MODEL_NE2K);
    EXPECT_FALSE(Polled());
    EXPECT_EQ(In(0x0A), 0x50u);
    EXPECT_EQ(Regs().cPageStart, pstart);
    EXPECT_EQ(Card().uBaseAddress, kBase);
    // And again: the switch works from a card that came back.
    Switch();
    Command(OEM_CMD_SWITCH_BACK, 4);
    EXPECT_EQ(In(0x0B), 0x43u);
}

// A frame of the host's ring read through the ports: the status reports it
// once and masks, the next-frame read hands out its length, the data port
// its bytes; the station address and the version go the same way.
TEST_F(OemNetTest, ReceiveThroughTheDataPort)
{
    Start();
    Switch();
    Command(OEM_CMD_RX_ON);
    EXPECT_EQ(Buf().rec_filter, NET_REC_FILTER_ON);
    Out(0x02, OEM_STATUS_RX, 4);
    EXPECT_EQ(In(0x02, 4), OEM_STATUS_LINK | OEM_STATUS_LINK_CHANGE) << "the link as the card came up";
    Out(0x02, OEM_STATUS_RX, 4);
    const std::vector<uint8_t> frame = Frame(kMac, kPeer, 77, 5);
    HostReceive(frame);
    EXPECT_TRUE(IntxAsserted());
    EXPECT_EQ(In(0x08, 2), 77u);
    EXPECT_EQ(In(0x02, 4), OEM_STATUS_LINK | OEM_STATUS_RX);
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(Card().oem.uMask, 0u);
    EXPECT_EQ(In(0x04, 2), 77u);
    EXPECT_EQ(ReadData(77), frame);
    EXPECT_EQ(In(0x04, 2), 0u) << "consumed, the ring empty";
    EXPECT_EQ(Buf().recv_head, Buf().recv_tail);

    Command(OEM_CMD_READ_MAC);
    std::vector<uint8_t> mac = ReadData(6);
    EXPECT_EQ(std::memcmp(mac.data(), kMac, 6), 0);
    uint8_t seventh = 0x5A;
    IoPortRead(uint16_t(kBase + 0x06), 1, &seventh, 1);
    EXPECT_EQ(seventh, 0x5A) << "nothing left to read";
    Command(OEM_CMD_READ_VERSION);
    EXPECT_EQ(In(0x06, 4), 1u);
}

// Frames from the data ports into the host's ring: a whole frame is
// published, one without room or without cable is not, the one-shot port
// takes a string as a frame.
TEST_F(OemNetTest, TransmitThroughTheDataPort)
{
    Start();
    Switch();
    const std::vector<uint8_t> frame = Frame(kPeer, kMac, 60, 9);
    WriteFrame(frame);
    auto taken = HostTake();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], frame);
    EXPECT_EQ(Buf().send_pending, 1u);

    std::vector<uint8_t> oneShot = Frame(kPeer, kMac, 42, 1);
    IoPortWrite(uint16_t(kBase + 0x08), 1, oneShot.data(), oneShot.size());
    taken = HostTake();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], Frame(kPeer, kMac, 42, 1));

    Buf().cable = 1;
    WriteFrame(frame);
    EXPECT_TRUE(HostTake().empty()) << "unplugged: not published";
    EXPECT_EQ(Card().oem.uDataWrite, 0u);
    Buf().cable = 0;

    Buf().send_tail = Buf().send_head + NET_RING_BYTES;   // full
    const uint32_t tail = Buf().send_tail;
    WriteFrame(frame);
    EXPECT_EQ(Buf().send_tail, tail);
    Out(0x04, 2000, 2);           // longer than a frame: never begun
    EXPECT_EQ(Card().oem.bSendEntry, 0u);
}

// A one-shot frame the emulator hands over in pieces is one frame; one
// that cannot be begun (too long, no room) is dropped whole, and the next
// string is a frame of its own.
TEST_F(OemNetTest, AOneShotFrameInPiecesIsOneFrame)
{
    Start();
    Switch();
    auto oneShot = [&](std::vector<uint8_t> frame, std::initializer_list<uint32_t> pieces) {
        uint64_t left = frame.size(), at = 0;
        for (uint32_t n : pieces) {
            IoPortWriteString(uint16_t(kBase + 0x08), 1, frame.data() + at, n, left);
            at += n;
            left -= n;
        }
    };
    const std::vector<uint8_t> frame = Frame(kPeer, kMac, 1000, 3);
    oneShot(frame, {512, 200, 288});
    auto taken = HostTake();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], frame);

    oneShot(Frame(kPeer, kMac, 2000, 4), {512, 512, 512, 464});
    EXPECT_TRUE(HostTake().empty()) << "longer than a frame";
    Buf().send_tail = Buf().send_head + NET_RING_BYTES;   // full
    oneShot(frame, {512, 488});
    Buf().send_tail = Buf().send_head;
    EXPECT_TRUE(HostTake().empty()) << "no room";

    const std::vector<uint8_t> next = Frame(kPeer, kMac, 600, 5);
    oneShot(next, {100, 500});
    taken = HostTake();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], next);
}

// Waiting for space: with entries in the ring the host is kicked and told
// the driver waits; the host's drain brings the space status.
TEST_F(OemNetTest, WaitForTransmitSpace)
{
    Start();
    Switch();
    WriteFrame(Frame(kPeer, kMac, 60, 2));
    Out(0x02, OEM_STATUS_TX_SPACE, 4);
    const uint32_t before = activations_;
    Command(OEM_CMD_WAIT_SPACE);
    EXPECT_EQ(Buf().buf_full, 1u);
    EXPECT_EQ(activations_, before + 1);
    EXPECT_FALSE(IntxAsserted());
    HostTake();
    Notify();
    EXPECT_TRUE(IntxAsserted());
    EXPECT_EQ(In(0x02, 4) & OEM_STATUS_TX_SPACE, OEM_STATUS_TX_SPACE);
    // With the ring empty the status comes at once.
    Out(0x02, OEM_STATUS_TX_SPACE, 4);
    Command(OEM_CMD_WAIT_SPACE);
    EXPECT_TRUE(IntxAsserted());
}

// The statistics select names a counter of the header; an index past them
// latches nothing of what lies behind.
TEST_F(OemNetTest, StatisticsSelectIsBounded)
{
    Start();
    Switch();
    const uint64_t received = 0x1122334455667788ull;
    std::memcpy(reinterpret_cast<uint8_t*>(&Buf()) + NET_STATS_OFFSET, &received, 8);
    std::memset(NetRecvRing(&Buf()), 0xAB, 64);
    struct Case {
        uint32_t index;
        uint32_t low, high;
    } const cases[] = {
        {0, 0x55667788u, 0x11223344u},
        {NET_STATS_IN_HEADER - 1, 0, 0},
        {NET_STATS_IN_HEADER, 0, 0},
        {0xFFFFFFFFu, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Out(0x0A, c.index, 4);
        EXPECT_EQ(In(0x0A, 4), c.low);
        EXPECT_EQ(In(0x0A, 4), c.high);
        EXPECT_EQ(In(0x0A, 4), 0u);
    }
}

// The driver that reaches the rings through BAR 1 itself: the window's
// pages are the card's buffer, and the positions it publishes are taken,
// checked by the ring's readers.
TEST_F(OemNetTest, RingsThroughTheBufferWindow)
{
    Start();
    constexpr uint32_t kWindow = 0xE0000000;
    PciConfigWrite(netcard_pci_addr(0), PCI_BAR0 + 4, kWindow);
    EXPECT_EQ(PciConfigRead(netcard_pci_addr(0), PCI_BAR0 + 4), kWindow);
    PciConfigWrite(netcard_pci_addr(0), PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    ASSERT_EQ(Card().uBufWindowBase, kWindow);
    // Each page of the window is a page of the card's buffer.
    PhyMemRange* range = PhyMemFindRange(kWindow >> PAGE_SHIFT);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->uLastPage - range->uFirstPage + 1, NET_BUFF_PAGES);
    for (uint32_t page : {0u, NET_BUFF_PAGES - 1})
        EXPECT_EQ(range->pfnMapPage(range, page, 0, 0), Card().aNetBufPages[page]);
    Switch();
    Command(OEM_CMD_RX_ON);
    // A transmit entry the driver wrote into the ring, its tail published.
    const std::vector<uint8_t> frame = Frame(kPeer, kMac, 64, 4);
    const uint16_t word = 64;
    std::memcpy(NetSendRing(&Buf()), &word, 2);
    std::memcpy(NetSendRing(&Buf()) + 2, frame.data(), 64);
    Out(0x0C, NetEntryBytes(64) | 7, 4);
    EXPECT_EQ(Buf().send_tail, NetEntryBytes(64));
    auto taken = HostTake();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], frame);
    // A received frame read through the window, its head published.
    HostReceive(Frame(kMac, kPeer, 50, 3));
    Out(0x10, Buf().recv_tail, 4);
    EXPECT_EQ(Buf().recv_head, Buf().recv_tail);
    EXPECT_EQ(Card().oem.uMask, OEM_STATUS_RX | OEM_STATUS_TX_SPACE | OEM_STATUS_LINK_CHANGE);
    // A head the guest made up far from the tail: the reader drops the
    // ring instead of reading past it.
    HostReceive(Frame(kMac, kPeer, 50, 3));
    Out(0x10, Buf().recv_tail + 0x80000000u, 4);
    EXPECT_EQ(In(0x08, 2), 0u);
    EXPECT_EQ(Buf().recv_head, Buf().recv_tail);
    PciConfigWrite(netcard_pci_addr(0), PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(Card().uBufWindowBase, 0u);
}

// A seeded random run of accesses over the paravirtual window, switches
// both ways among them, with the host's ring filled and drained.
TEST_F(OemNetTest, SeededRandomAccesses)
{
    Start();
    std::mt19937 rng(5606);
    const uint32_t sizes[3] = {1, 2, 4};
    const uint32_t values[] = {OEM_CMD_RX_ON, OEM_CMD_RX_OFF, OEM_CMD_READ_MAC, OEM_CMD_DISCARD_WRITE,
                               OEM_CMD_PROMISC_ON, OEM_CMD_PROMISC_OFF, OEM_CMD_WAIT_SPACE, OEM_CMD_READ_VERSION,
                               OEM_CMD_KICK, NET_OEM_SWITCH_VALUE, OEM_CMD_SWITCH_BACK};
    std::vector<uint8_t> data(4096);
    for (int step = 0; step < 20000; step++) {
        const uint32_t kind = rng() % 8;
        const uint32_t size = sizes[rng() % 3];
        const uint16_t port = uint16_t(kBase + rng() % 0x20);
        uint32_t value = rng() % 3 ? values[rng() % (sizeof values / sizeof values[0])] : rng();
        if (kind == 0) {
            HostReceive(Frame(kMac, kPeer, 14 + rng() % 1500, uint8_t(step)));
        } else if (kind == 1) {
            HostTake();
        } else if (kind == 2) {
            const uint32_t count = 1 + rng() % (4096 / size);
            for (auto& b : data)
                b = uint8_t(rng());
            if (rng() & 1)
                IoPortWrite(port, size, data.data(), count);
            else
                IoPortRead(port, size, data.data(), count);
        } else if (kind < 6) {
            std::memcpy(data.data(), &value, 4);
            IoPortWrite(port, size, data.data(), 1);
        } else {
            IoPortRead(port, size, data.data(), 1);
        }
        if (Card().cType == NET_MODEL_OEM) {
            ASSERT_LE(Card().oem.uDataRead + Card().oem.uReadPos, NET_MAX_FRAME);
            ASSERT_LE(Card().oem.uDataWrite + Card().oem.uWritePos, NET_MAX_FRAME);
        }
    }
}

} // namespace
