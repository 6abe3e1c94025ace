// The host program's network ends over a card's buffer as the monitor
// leaves it: the command line's --nic, the user-mode network (a DHCP lease
// from libslirp, a datagram to and from a forwarded host port) and the
// socket wire between two cards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Core/HostLink/MonitorBuffersState.h"
#include "Driver.h"
#include "Emulation/Network/NetCardsState.h"
#include "Emulation/Network/E1000State.h"
#include "NetEnd.h"

using namespace Host;

namespace {

// Each row is parsed on its own; SCOPED_TRACE puts the row's text into a failure message, so the
// failing option string shows without a debugger.
TEST(NetEndOptions, Parse)
{
    // The end and forwards fields are compared only when good is true; in the failing rows they
    // are fillers.
    struct Case {
        const char* text;
        bool good;
        NicOption::End end;
        size_t forwards;
    };
    // A model without net= is still a valid option and yields End::NONE. The failing rows vary one
    // thing at a time: a missing or unknown model, an unknown end, an empty socket path, host
    // ports 0 and 70000 (outside 1 to 65535), a protocol other than udp or tcp, a forward on a
    // socket end, and an unknown key.
    const Case cases[] = {
        {"model=ne2k,net=user", true, NicOption::End::USER, 0},
        {"model=ne2k,net=user,hostfwd=udp::5555-:7,hostfwd=tcp::2222-:22", true, NicOption::End::USER, 2},
        {"model=ne2k,net=socket:/tmp/wire", true, NicOption::End::SOCKET, 0},
        {"model=ne2k", true, NicOption::End::NONE, 0},
        {"model=virtio,net=user", true, NicOption::End::USER, 0},
        {"model=pvnet,net=socket:/tmp/wire", true, NicOption::End::SOCKET, 0},
        {"model=e1000,net=user", true, NicOption::End::USER, 0},
        {"model=e1000e,net=socket:/tmp/wire", true, NicOption::End::SOCKET, 0},
        {"model=e1000x,net=user", false, {}, 0},
        {"net=user", false, {}, 0},
        {"model=ne2k,net=tap", false, {}, 0},
        {"model=ne2k,net=socket:", false, {}, 0},
        {"model=ne2k,net=user,hostfwd=udp::0-:7", false, {}, 0},
        {"model=ne2k,net=user,hostfwd=udp::70000-:7", false, {}, 0},
        {"model=ne2k,net=user,hostfwd=icmp::1-:7", false, {}, 0},
        {"model=ne2k,net=socket:/tmp/w,hostfwd=udp::5555-:7", false, {}, 0},
        {"model=ne2k,speed=10", false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NicOption nic;
        std::string why;
        EXPECT_EQ(ParseNicOption(c.text, &nic, &why), c.good) << why;
        if (c.good) {
            EXPECT_EQ(nic.end, c.end);
            EXPECT_EQ(nic.hostFwds.size(), c.forwards);
        } else {
            // A rejected option must also fill in the reason; returning false alone is not enough.
            EXPECT_FALSE(why.empty());
        }
    }
}

// Ones' complement sum over big-endian 16-bit words. For the discover message built below, the
// non-zero words are 0x4500, 0x0110, 0x4011 and twice 0xFFFF; they add up to 0x2861F, which folds
// to 0x8621, and the complement is 0x79DE.
uint16_t IpChecksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    // One fold can carry again, as 0x1FFFF becomes 0x10000 and then 1, hence the loop.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Stores in network order, high byte first, whatever the host's byte order.
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// An Ethernet frame with an IPv4 UDP datagram (no UDP checksum).
std::vector<uint8_t> UdpFrame(const uint8_t src[6], const uint8_t dst[6], uint32_t srcIp, uint32_t dstIp,
                              uint16_t srcPort, uint16_t dstPort, const std::vector<uint8_t>& payload)
{
    // Ethernet, IPv4 and UDP headers, then the payload. The vector starts zeroed, so fields not
    // set below stay 0, among them the UDP checksum, where 0 means "not computed" over IPv4.
    std::vector<uint8_t> f(14 + 20 + 8 + payload.size());
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    Put16(&f[12], 0x0800);
    uint8_t* ip = &f[14];
    // Version 4 and a header of five 32-bit words, which is the 20 bytes assumed by the offsets
    // here.
    ip[0] = 0x45;
    Put16(ip + 2, uint16_t(20 + 8 + payload.size()));
    ip[8] = 64;
    ip[9] = 17;
    // Addresses go in with the most significant byte first: 0x0A00020F is stored as 0x0A, 0x00,
    // 0x02, 0x0F.
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = uint8_t(srcIp >> (24 - 8 * i));
        ip[16 + i] = uint8_t(dstIp >> (24 - 8 * i));
    }
    // This must come after the other header fields are set and while the checksum field itself is
    // still zero; a later change to the header would make the sum wrong.
    Put16(ip + 10, IpChecksum(ip, 20));
    uint8_t* udp = ip + 20;
    Put16(udp, srcPort);
    Put16(udp + 2, dstPort);
    // The UDP length counts its own 8-byte header, while the IP length above counts both headers.
    Put16(udp + 4, uint16_t(8 + payload.size()));
    std::memcpy(udp + 8, payload.data(), payload.size());
    return f;
}

// A DHCP message of the given type (1 discover, 3 request) from mac.
std::vector<uint8_t> DhcpFrame(const uint8_t mac[6], uint8_t type, uint32_t requested)
{
    // 236 bytes of fixed BOOTP fields plus the 4-byte cookie; the options are appended from offset
    // 240 on.
    std::vector<uint8_t> bootp(240);
    bootp[0] = 1;
    bootp[1] = 1;
    bootp[2] = 6;
    // The transaction id. It is the same in the discover and the request, so both belong to one
    // exchange.
    bootp[4] = 0x12;
    bootp[5] = 0x34;
    std::memcpy(&bootp[28], mac, 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(&bootp[236], cookie, 4);
    // Options are a code, a length and the value: 53 is the message type, and 50 below is the
    // requested address.
    bootp.insert(bootp.end(), {53, 1, type});
    // Zero stands for "no address yet", as in a discover, and leaves the option out.
    if (requested)
        bootp.insert(bootp.end(), {50, 4, uint8_t(requested >> 24), uint8_t(requested >> 16), uint8_t(requested >> 8),
                                   uint8_t(requested)});
    bootp.push_back(255);
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The client has no address yet, so it sends from address zero to the broadcast address, from
    // client port 68 to server port 67.
    return UdpFrame(mac, broadcast, 0, 0xFFFFFFFF, 68, 67, bootp);
}

// A card's buffer and request slot as the monitor leaves them, and the
// signals of its monitor device.
struct FakeCard {
    // The vectors keep their size, so the pointers handed to the network ends stay valid for the
    // card's life. The mutex guards the signal count and pairs with the condition variable; the
    // ring positions are accessed atomically instead.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(Mon::NET_BUFF_BYTES);
    std::vector<uint8_t> e1000 = std::vector<uint8_t>(Mon::E1000_SHARED_BYTES);
    std::mutex mutex;
    std::condition_variable signalled;
    uint32_t signals = 0;
    Mon::NetBuffHeader& Header() { return *reinterpret_cast<Mon::NetBuffHeader*>(buffer.data()); }

    // Plays the guest's side of the send ring: a 2-byte length, then the frame. Positions run on
    // without wrapping to zero and are masked into the ring, which needs NET_RING_BYTES to be a
    // power of two. There is no check for free space, so a test must not outrun the reader.
    void Send(const std::vector<uint8_t>& frame)
    {
        Mon::NetBuffHeader& h = Header();
        uint8_t* at = buffer.data() + Mon::NET_SEND_RING_OFFSET + (h.send_tail & (Mon::NET_RING_BYTES - 1));
        const uint16_t word = uint16_t(frame.size());
        std::memcpy(at, &word, 2);
        std::memcpy(at + 2, frame.data(), frame.size());
        // The tail moves only after the entry is complete, so a reader that sees the new tail also
        // sees the whole frame.
        __atomic_store_n(&h.send_tail, h.send_tail + Mon::NetEntryBytes(uint32_t(frame.size())), __ATOMIC_SEQ_CST);
    }
    // The next received frame, waiting for it up to 5 s; empty on time-out.
    std::vector<uint8_t> Receive()
    {
        Mon::NetBuffHeader& h = Header();
        std::unique_lock<std::mutex> g(mutex);
        // The condition looks at the ring and not at the signal count, so a frame that arrived
        // before this call is returned at once and a spurious wake-up does no harm.
        signalled.wait_for(g, std::chrono::seconds(5), [&] {
            return __atomic_load_n(&h.recv_head, __ATOMIC_SEQ_CST) != __atomic_load_n(&h.recv_tail, __ATOMIC_SEQ_CST);
        });
        if (h.recv_head == h.recv_tail)
            return {};
        const uint8_t* at = buffer.data() + Mon::NET_RECV_RING_OFFSET + (h.recv_head & (Mon::NET_RING_BYTES - 1));
        uint16_t word;
        std::memcpy(&word, at, 2);
        // Only the bits under NET_LENGTH_MASK are the length; other bits of the word are ignored.
        std::vector<uint8_t> f(at + 2, at + 2 + (word & Mon::NET_LENGTH_MASK));
        // The frame is copied out first, because moving the head gives its space back to the
        // writer.
        __atomic_store_n(&h.recv_head, h.recv_head + Mon::NetEntryBytes(word & Mon::NET_LENGTH_MASK), __ATOMIC_SEQ_CST);
        return f;
    }
};

// A test calls Open or OpenWire first, then Post to hand a card's request over and Send to queue a
// frame and wake the end; answers are read with the card's Receive. The fixture owns the memory
// that the ends reach through the callbacks.
class NetEndTest : public testing::Test {
protected:
    void Open(const std::vector<NicOption>& nics)
    {
        std::string error;
        ends_ = OpenNetEnds(nics, &error);
        ASSERT_TRUE(ends_) << error;
        // The cards must exist before the start below, since the callbacks look them up by number.
        // They are held by pointer because a FakeCard contains a mutex and cannot be moved.
        for (size_t i = 0; i < nics.size(); i++)
            cards_.emplace_back(std::make_unique<FakeCard>());
        NetEndsStartWith(ends_.get(), NetEndHost{
                                          .buffer = [this](uint32_t n) { return cards_.at(n)->buffer.data(); },
                                          .async = [this] { return async_.data(); },
                                          .signal =
                                              [this](uint32_t n) {
                                                  FakeCard& c = *cards_.at(n);
                                                  // Taking the lock here closes the gap between a
                                                  // waiter's check of the ring and its going to sleep,
                                                  // so the wake-up is not lost.
                                                  std::lock_guard<std::mutex> g(c.mutex);
                                                  c.signals++;
                                                  c.signalled.notify_all();
                                              },
                                          .guestRead =
                                              [this](uint64_t phys, void* dst, uint32_t length) {
                                                  // Comparing with the space left avoids an overflow
                                                  // in phys + length. With 1 MiB of memory, phys
                                                  // 0xFFFFF and length 2 fail because one byte is
                                                  // left, and phys 1 << 40 fails on the first test.
                                                  if (phys > guest_.size() || length > guest_.size() - phys)
                                                      return false;
                                                  std::memcpy(dst, guest_.data() + phys, length);
                                                  return true;
                                              },
                                          .guestWrite =
                                              [this](uint64_t phys, const void* src, uint32_t length) {
                                                  // The same bounds as for reading; a refused write
                                                  // leaves guest memory untouched.
                                                  if (phys > guest_.size() || length > guest_.size() - phys)
                                                      return false;
                                                  std::memcpy(guest_.data() + phys, src, length);
                                                  return true;
                                              },
                                          .e1000Buffer = [this](uint32_t n) { return cards_.at(n)->e1000.data(); },
                                      });
    }
    // Card 0 of the model and an NE2000 card 1 that receives, on one wire.
    void OpenWire(const std::string& model)
    {
        NicOption a;
        a.model = model;
        a.end = NicOption::End::SOCKET;
        // Both cards get the same path, which is what joins them. The model and process id keep
        // tests and parallel runs off each other's wire.
        a.socketPath = testing::TempDir() + "netwire-" + model + "-" + std::to_string(getpid());
        NicOption b = a;
        b.model = "ne2k";
        Open({a, b});
        Post(1, Mon::NETREQ_RX_ENABLE);
    }
    // Fills the card's own slot in the async memory, then raises the request; the slot has to be
    // complete first. A 64-bit argument travels as two 32-bit halves, so 0x10000 gives low 0x10000
    // and high 0.
    void Post(uint32_t card, uint32_t code, uint64_t argument = 0)
    {
        Mon::NetRerizRequest slot{};
        slot.code = code;
        slot.uArgumentLow = uint32_t(argument);
        slot.uArgumentHigh = uint32_t(argument >> 32);
        std::memcpy(async_.data() + Mon::NET_REQUEST_SLOTS_OFFSET + sizeof slot * card, &slot, sizeof slot);
        NetEndsRequestOf(ends_.get(), card);
    }
    void Send(uint32_t card, const std::vector<uint8_t>& frame)
    {
        cards_[card]->Send(frame);
        NetEndsActivate(ends_.get(), card);
    }
    void TearDown() override
    {
        // The thread is stopped before the ends are released and before the fixture's buffers go
        // away, because the callbacks use them. ends_ is null when opening failed.
        if (ends_)
            NetEndsStopThread(ends_.get());
        ends_.reset();
    }

    std::vector<uint8_t> async_ = std::vector<uint8_t>(kAsyncMemoryBytes);
    // Guest memory, for a virtio card's queue.
    std::vector<uint8_t> guest_ = std::vector<uint8_t>(1 << 20);
    std::vector<std::unique_ptr<FakeCard>> cards_;
    NetEndsPtr ends_;
};

// The 0x02 in the first byte marks a locally administered unicast address.
constexpr uint8_t kGuestMac[6] = {0x02, 0x4D, 0x4F, 0x4E, 0x00, 0x00};
constexpr uint32_t kGuestIp = 0x0A00020F;

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The socket
// is closed before returning so that the network end can bind the port itself.
uint16_t FreeUdpPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// The frame's UDP payload when it is a UDP datagram to port, else empty.
std::vector<uint8_t> UdpPayload(const std::vector<uint8_t>& f, uint16_t port, uint16_t* srcPort = nullptr)
{
    // 42 bytes are the three headers without IP options; byte 23 is the IP protocol, 17 for UDP.
    // The empty frame of a timed-out Receive also ends here, so callers can pass it straight in.
    if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17)
        return {};
    const size_t ihl = (f[14] & 0xF) * 4u;
    const uint8_t* udp = &f[14 + ihl];
    if ((udp[2] << 8 | udp[3]) != port)
        return {};
    if (srcPort)
        *srcPort = uint16_t(udp[0] << 8 | udp[1]);
    // The smaller length wins, which cuts off Ethernet padding: a 60-byte frame with 4 bytes of
    // payload has UDP length 12 against 26 bytes present, so 4 bytes are returned.
    const size_t length = size_t(udp[4] << 8 | udp[5]);
    return std::vector<uint8_t>(udp + 8, udp + std::min(length, f.size() - 14 - ihl));
}

// An NE2000 on the user network with a host UDP port forwarded to 7777.
NicOption UserNic(uint16_t hostPort)
{
    NicOption nic;
    nic.model = "ne2k";
    nic.end = NicOption::End::USER;
    nic.hostFwds.push_back({true, hostPort, 7777});
    return nic;
}

// A forwarded port another card holds fails the opening with the reason;
// the user network started for that card is cleaned up with the rest.
TEST(NetEndOpen, APortAlreadyForwardedFailsTheOpening)
{
    const uint16_t hostPort = FreeUdpPort();
    const NicOption nic = UserNic(hostPort);
    std::string error;
    EXPECT_FALSE(OpenNetEnds({nic, nic}, &error));
    // The number is the card's index counting from 0, so it is the second card that fails. The
    // tail is the system's text for the bind error.
    EXPECT_EQ(error, "--nic 1: cannot forward host UDP port " + std::to_string(hostPort) + ": Address already in use");
}

// The guest's side of the user-mode network: an address by DHCP, then a
// datagram from the host to the forwarded port and the guest's answer
// back to the sender.
TEST_F(NetEndTest, UserNetworkDhcpAndForwardedUdp)
{
    const uint16_t hostPort = FreeUdpPort();
    Open({UserNic(hostPort)});
    Post(0, Mon::NETREQ_RX_ENABLE);
    EXPECT_EQ(cards_[0]->Header().cable, 0u);

    Send(0, DhcpFrame(kGuestMac, 1, 0));
    std::vector<uint8_t> offer;
    // Other frames may come before the offer, so up to four are looked at; each Receive can wait 5
    // s.
    for (int i = 0; i < 4 && offer.empty(); i++)
        offer = UdpPayload(cards_[0]->Receive(), 68);
    ASSERT_GE(offer.size(), 240u) << "no DHCP offer";
    // The offered address is at bytes 16 to 19 of the BOOTP message.
    const uint32_t yiaddr = uint32_t(offer[16] << 24 | offer[17] << 16 | offer[18] << 8 | offer[19]);
    EXPECT_EQ(yiaddr, kGuestIp);
    Send(0, DhcpFrame(kGuestMac, 3, yiaddr));
    std::vector<uint8_t> ack;
    for (int i = 0; i < 4 && ack.empty(); i++)
        ack = UdpPayload(cards_[0]->Receive(), 68);
    // 243 bytes make index 242 readable. With the message type as the first option, 240 holds its
    // code, 241 its length and 242 its value; 5 is an acknowledgement.
    ASSERT_GE(ack.size(), 243u) << "no DHCP ack";
    EXPECT_EQ(ack[242], 5) << "DHCP message type";

    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Bounds the recv at the end, so a lost answer fails the test instead of hanging it.
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(hostPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char ping[] = "ping over the wire";
    // sizeof includes the terminating zero, so 19 bytes are sent, and the comparison below expects
    // that zero too.
    ASSERT_EQ(sendto(s, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof ping));
    std::vector<uint8_t> frame, got;
    uint16_t from = 0;
    for (int i = 0; i < 8 && got.empty(); i++) {
        frame = cards_[0]->Receive();
        got = UdpPayload(frame, 7777, &from);
        // slirp asks who has the guest's address before it delivers.
        if (frame.size() >= 42 && frame[12] == 0x08 && frame[13] == 0x06 && frame[21] == 1) {
            // The ARP reply is built from the request: the first 8 bytes from the EtherType on are
            // kept, the opcode becomes 2, the address asked for (offset 38) becomes the sender's,
            // and the asker's MAC and IP (10 bytes from 22) become the target.
            std::vector<uint8_t> reply(42);
            std::memcpy(&reply[0], &frame[6], 6);
            std::memcpy(&reply[6], kGuestMac, 6);
            std::memcpy(&reply[12], &frame[12], 8);
            reply[21] = 2;
            std::memcpy(&reply[22], kGuestMac, 6);
            std::memcpy(&reply[28], &frame[38], 4);
            std::memcpy(&reply[32], &frame[22], 10);
            Send(0, reply);
        }
    }
    ASSERT_EQ(std::string(got.begin(), got.end()), std::string(ping, sizeof ping));
    // The loop stops as soon as a payload is found, so frame is still the datagram's own frame;
    // its source IP and MAC are where the answer must go.
    const uint32_t srcIp = uint32_t(frame[26] << 24 | frame[27] << 16 | frame[28] << 8 | frame[29]);
    const uint8_t* gateway = &frame[6];
    const std::vector<uint8_t> pong = {'p', 'o', 'n', 'g'};
    // Ports are swapped against the datagram received, so that the answer finds its way back to
    // the host socket that sent it.
    Send(0, UdpFrame(kGuestMac, gateway, kGuestIp, srcIp, 7777, from, pong));
    char answer[16] = {};
    ASSERT_EQ(recv(s, answer, sizeof answer, 0), 4);
    EXPECT_EQ(std::string(answer, 4), "pong");
    close(s);
}

// Two cards on one wire: what one sends the other receives, in order;
// a card that does not receive gets nothing.
TEST_F(NetEndTest, SocketWireBetweenTwoCards)
{
    const std::string path = testing::TempDir() + "netwire-" + std::to_string(getpid());
    NicOption a;
    a.model = "ne2k";
    a.end = NicOption::End::SOCKET;
    a.socketPath = path;
    Open({a, a});
    Post(1, Mon::NETREQ_RX_ENABLE);
    std::vector<uint8_t> frame(60, 0x5A);
    // Byte 20 carries a sequence number, which lets the receiving side check the order.
    for (uint8_t i = 0; i < 3; i++) {
        frame[20] = i;
        Send(0, frame);
    }
    for (uint8_t i = 0; i < 3; i++) {
        const std::vector<uint8_t> got = cards_[1]->Receive();
        ASSERT_EQ(got.size(), 60u);
        EXPECT_EQ(got[20], i);
    }
    // Card 0 never posted NETREQ_RX_ENABLE. The drop happens on another thread, so the count is
    // polled for about 5 s; a tail still at 0 shows that nothing was written to its ring.
    Send(1, frame);
    for (int i = 0; i < 500 && NetEndCountsOf(ends_.get(), 0).dropped == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(NetEndCountsOf(ends_.get(), 0).dropped, 1u);
    EXPECT_EQ(cards_[0]->Header().recv_tail, 0u);
}

// A virtio card's transmit queue served from guest memory onto the wire:
// each chain's frame behind its header reaches the other card, a chain
// reaching outside guest memory sends nothing, and both come back used
// with the card's monitor device signalled.
TEST_F(NetEndTest, VirtioTransmitQueueFromGuestMemory)
{
    OpenWire("virtio");
    EXPECT_EQ(cards_[1]->Header().host_feat, 0u);
    constexpr uint64_t ring = 0x10000, num = 256;
    // The descriptors take 16 * 256 = 0x1000 bytes, so the available ring starts at 0x11000.
    const uint64_t avail = ring + 16 * num, used = ring + Mon::VringUsedOffset(num);
    auto desc = [&](uint16_t i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) {
        const Mon::VringDesc d = {addr, len, flags, next};
        std::memcpy(guest_.data() + ring + 16 * i, &d, sizeof d);
    };
    std::vector<uint8_t> frame(60, 0x3C);
    std::memcpy(guest_.data() + 0x40000 + 10, frame.data(), frame.size());
    // Descriptors 0 and 1 form the good chain: 10 header bytes, then the frame right behind them
    // at 0x4000A. Descriptors 2 and 3 form the bad one, whose data address makes guestRead return
    // false.
    desc(0, 0x40000, 10, Mon::VRING_DESC_F_NEXT, 1);
    desc(1, 0x4000A, 60, 0, 0);
    desc(2, 0x40000, 10, Mon::VRING_DESC_F_NEXT, 3);
    desc(3, uint64_t(1) << 40, 60, 0, 0);          // not guest memory
    // The bad chain comes first, so the good one also proves that the queue goes on after a
    // failure. The third entry lies beyond the available index of 2 and must not be taken.
    const uint16_t heads[3] = {2, 0, 2};
    std::memcpy(guest_.data() + avail + 4, heads, sizeof heads);
    const uint16_t availIdx = 2;
    std::memcpy(guest_.data() + avail + 2, &availIdx, 2);
    Post(0, Mon::NETREQ_VIRTIO_TX_RING, ring);
    // Read straight after Post, so this also expects the request to be handled by the time Post
    // returns.
    EXPECT_NE(cards_[0]->Header().host_feat, 0u) << "the features the host offers";
    NetEndsActivate(ends_.get(), 0);
    EXPECT_EQ(cards_[1]->Receive(), frame);
    uint16_t usedIdx = 0;
    // The frame can reach the other card before the used ring is updated, so the index is polled.
    for (int i = 0; i < 500 && usedIdx != 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::memcpy(&usedIdx, guest_.data() + used + 2, 2);
    }
    ASSERT_EQ(usedIdx, 2);
    Mon::VringUsedElem e[2];
    std::memcpy(e, guest_.data() + used + 4, sizeof e);
    // Chains come back in the order they were made available, the failed one included, but only
    // the good one counts as a frame out.
    EXPECT_EQ(e[0].id, 2u);
    EXPECT_EQ(e[1].id, 0u);
    EXPECT_EQ(NetEndCountsOf(ends_.get(), 0).framesOut, 1u);
    std::lock_guard<std::mutex> g(cards_[0]->mutex);
    EXPECT_GE(cards_[0]->signals, 1u);
}

// An 8254x card's transmit descriptors walked by the network thread onto
// the wire: the frame reaches the other card, the descriptor is written
// back, TDH moves, and the card hears of the completion.
TEST_F(NetEndTest, E1000TransmitDescriptorsOntoTheWire)
{
    OpenWire("e1000e");
    constexpr uint64_t ring = 0x10000, data = 0x20000;
    uint8_t* image = cards_[0]->e1000.data();
    auto reg = [&](uint32_t offset, uint32_t value) { std::memcpy(image + offset, &value, 4); };
    const std::vector<uint8_t> frame(70, 0x6B);
    std::memcpy(guest_.data() + data, frame.data(), frame.size());
    // A legacy transmit descriptor: buffer address in bytes 0 to 7, length from byte 8, command in
    // byte 11, status in byte 12. The length of 70 fits in one byte.
    uint8_t d[16] = {};
    std::memcpy(d, &data, 8);
    d[8] = uint8_t(frame.size());
    // End of packet and report status; without the second bit the card need not write back the
    // status checked below.
    d[11] = 0x01 | 0x08;
    std::memcpy(guest_.data() + ring, d, 16);
    reg(Mon::E1000_TDBAL, uint32_t(ring));
    // Room for eight descriptors of 16 bytes. With the head at 0 and the tail set to 1 next, only
    // descriptor 0 is pending.
    reg(Mon::E1000_TDLEN, 8 * 16);
    reg(Mon::E1000_TDT, 1);
    image[Mon::E1000_SH_TX_ENABLED] = 1;
    NetEndsActivate(ends_.get(), 0);
    EXPECT_EQ(cards_[1]->Receive(), frame);
    // The completion may come after the frame's arrival, so the pending flag is awaited before the
    // head and the status are checked.
    for (int i = 0; i < 500 && !__atomic_load_n(image + Mon::E1000_SH_TXDW_PENDING0, __ATOMIC_SEQ_CST); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(image[Mon::E1000_SH_TXDW_PENDING0], 1);
    EXPECT_EQ(image[Mon::E1000_TDH], 1);
    EXPECT_EQ(guest_[ring + 12] & 1, 1) << "DD";
    std::lock_guard<std::mutex> g(cards_[0]->mutex);
    EXPECT_GE(cards_[0]->signals, 1u);
}

// A card without an end is unplugged; its transmit ring is drained all the
// same, and positions and lengths written out of step are survived.
TEST_F(NetEndTest, NoEndIsUnpluggedAndBadRingWordsAreSkipped)
{
    NicOption unplugged;
    unplugged.model = "ne2k";
    Open({unplugged});
    Post(0, Mon::NETREQ_RX_ENABLE);
    EXPECT_EQ(cards_[0]->Header().cable, 1u);
    Mon::NetBuffHeader& h = cards_[0]->Header();
    uint8_t* ring = cards_[0]->buffer.data() + Mon::NET_SEND_RING_OFFSET;
    const uint16_t bad = 0x3FFF;
    // The length word sits 16 bytes before the ring's end, so the entry it claims runs past the
    // end. Head and tail are then set so that exactly this entry is pending.
    std::memcpy(ring + Mon::NET_RING_BYTES - 16, &bad, 2);
    h.send_head = Mon::NET_RING_BYTES - 16;
    h.send_tail = Mon::NET_RING_BYTES - 16 + Mon::NetEntryBytes(bad);
    NetEndsActivate(ends_.get(), 0);
    // A tail that matches no entry boundary. The end is expected to recover by bringing the head
    // level with the tail, without counting a frame.
    h.send_tail = 0x12345678;
    NetEndsActivate(ends_.get(), 0);
    for (int i = 0; i < 100 && __atomic_load_n(&h.send_head, __ATOMIC_SEQ_CST) != h.send_tail; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(h.send_head, h.send_tail);
    EXPECT_EQ(NetEndCountsOf(ends_.get(), 0).framesOut, 0u);
}

} // namespace
