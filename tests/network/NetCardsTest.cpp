// The card layer under the models: the request slot, the receive filter's
// requests, the poll mask and the ring rules, with the ring words as a
// guest or the host may leave them.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Core/HostLink/CheckAsync.h"
#include "network/Ne2kMachine.h"

using namespace Mon;

namespace {

class NetCardsTest : public Ne2kMachine {};

// A post that finds the card's slot taken (another VCPU's request is at the
// host) waits for it instead of ending the monitor.
TEST_F(NetCardsTest, BusySlotWaits)
{
    Start();
    NetRerizRequest* slot = NetRequestSlot(0);
    slot->code = NETREQ_SET_MAC;
    uint32_t waits = 0;
    onWaitLock_ = [&] {
        if (++waits == 3)
            slot->code = 0;
    };
    requests_.clear();
    net_post_reriz_request(&Card(), NETREQ_FILTER_CHANGED, 0x1234);
    EXPECT_EQ(waits, 3u);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].code, NETREQ_FILTER_CHANGED);
    EXPECT_EQ(requests_[0].argument, 0x1234u);
    EXPECT_EQ(AtomicRead32(&slot->code), 0u);
}

TEST_F(NetCardsTest, ReceiveFilterRequests)
{
    Start();
    struct Step {
        void (*op)(NETCARDS_STATE*);
        uint32_t filter;
        uint32_t code;     // 0: none posted
    };
    const Step steps[] = {
        {[](NETCARDS_STATE* c) { net_rx_set_promisc(c, 1); }, 8, 0},
        {[](NETCARDS_STATE* c) { net_rx_enable(c, 0); }, 7, NETREQ_RX_ENABLE},
        {[](NETCARDS_STATE* c) { net_rx_enable(c, 1); }, 15, 0},
        {[](NETCARDS_STATE* c) { net_rx_set_promisc(c, 1); }, 15, 0},
        {[](NETCARDS_STATE* c) { net_rx_set_promisc(c, 0); }, 7, NETREQ_FILTER_CHANGED},
        {[](NETCARDS_STATE* c) { net_rx_disable(c); }, 0, NETREQ_RX_DISABLE},
        {[](NETCARDS_STATE* c) { net_rx_disable(c); }, 0, 0},
    };
    net_rx_disable(&Card());
    for (const Step& s : steps) {
        requests_.clear();
        s.op(&Card());
        EXPECT_EQ(Buf().rec_filter, s.filter);
        EXPECT_EQ(requests_.size(), s.code ? 1u : 0u);
        if (s.code && !requests_.empty())
            EXPECT_EQ(requests_[0].code, s.code);
    }
}

// Cards switched on several VCPUs at once keep every bit of the poll mask.
TEST_F(NetCardsTest, PollMaskUpdatesAreAtomic)
{
    Start();
    AtomicWrite32(&g_NetLayer.uNetPollMask, 0);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < 20000; i++) {
                NetPollMaskSet(t);
                NetPollMaskClear(t + 4);
                NetPollMaskSet(t + 8);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_NetLayer.uNetPollMask, 0xF0Fu);
}

// The transmit ring takes an entry only while it fits the ring's 256 KB;
// positions written out of step leave it no room rather than a wrong one.
TEST_F(NetCardsTest, TransmitRingRoom)
{
    Start();
    NetBuffHeader& b = Buf();
    const uint8_t frame[64] = {1, 2, 3};
    struct Case {
        uint32_t head, tail;
        bool fits;
    };
    const Case cases[] = {
        {0, 0, true},
        {0x1000, 0x1000 + NET_RING_BYTES - 80, true},
        {0x1000, 0x1000 + NET_RING_BYTES - 64, false},
        {0x1000, 0x1000 + NET_RING_BYTES, false},
        {0x1000, 0x0FF0, false},                   // tail behind head
        {0xFFFFFFF0, 0x10, true},                  // free-running positions wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.head << " " << c.tail);
        b.send_head = c.head;
        b.send_tail = c.tail;
        EXPECT_EQ(NetSendPut(&Card(), frame, sizeof frame), c.fits);
        EXPECT_EQ(b.send_tail, c.fits ? c.tail + NetEntryBytes(sizeof frame) : c.tail);
    }
    b.send_head = b.send_tail = NET_RING_BYTES - 16;
    uint8_t big[NET_MAX_FRAME] = {};
    EXPECT_TRUE(NetSendPut(&Card(), big, sizeof big));
    EXPECT_FALSE(NetSendPut(&Card(), big, NET_MAX_FRAME + 1));
}

// Receive entries whose length word the host made too long, and a tail out
// of step with the head, are given up; a good entry after them arrives.
TEST_F(NetCardsTest, ReceiveRingWordsAreChecked)
{
    Start();
    NetBuffHeader& b = Buf();
    uint8_t* ring = NetRecvRing(&b);
    const uint16_t bad = 0x3FFF, good = 60;
    std::memcpy(ring, &bad, 2);
    std::memcpy(ring + NetEntryBytes(bad), &good, 2);
    b.recv_tail = NetEntryBytes(bad) + NetEntryBytes(good);
    const uint8_t* frame = nullptr;
    EXPECT_EQ(NetRecvPeek(&Card(), &frame), 60);
    EXPECT_EQ(frame, ring + NetEntryBytes(bad) + 2);
    b.recv_head = 0;
    b.recv_tail = 0x80000000;
    EXPECT_EQ(NetRecvPeek(&Card(), &frame), -1);
    EXPECT_EQ(b.recv_head, b.recv_tail);
}

// The kick hands the transmit ring to the host once per news.
TEST_F(NetCardsTest, KickOnlyWithNews)
{
    Start();
    const uint8_t frame[60] = {};
    NetDevKickAsync(&Card());
    EXPECT_EQ(activations_, 0u);
    ASSERT_TRUE(NetSendPut(&Card(), frame, sizeof frame));
    NetDevKickAsync(&Card());
    NetDevKickAsync(&Card());
    EXPECT_EQ(activations_, 1u);
    EXPECT_EQ(Buf().send_pending, 0u);
}

} // namespace
