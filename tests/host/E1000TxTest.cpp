// The host's walker of an 8254x card's transmit descriptors over a guest
// memory of its own: legacy and extended descriptors, the checksum, VLAN
// and segmentation offloads, the write-back, and descriptors the guest got
// wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "E1000Tx.h"
#include "Emulation/Network/E1000State.h"

using namespace Host;

namespace {

constexpr uint64_t kRing = 0x1000;
constexpr uint32_t kSlots = 16;
constexpr uint64_t kData = 0x8000;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(Be16(p)) << 16 | Be16(p + 2); }
void PutBe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The ones' complement sum of bytes, folded; 0xFFFF over a correct header.
uint16_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += Be16(p + i);
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// A TCP/IPv4 frame: 14 + 20 + 20 header bytes and the payload; the TCP
// checksum field holds the pseudo-header sum as a driver leaves it for the
// card: with the TCP length, or without it for segmentation.
std::vector<uint8_t> TcpFrame(uint32_t payload, uint32_t seq, uint8_t flags, bool withLength)
{
    std::vector<uint8_t> f(54 + payload);
    for (int i = 0; i < 12; i++)
        f[i] = uint8_t(0x10 + i);
    PutBe16(&f[12], 0x0800);
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    PutBe16(ip + 2, uint16_t(40 + payload));
    PutBe16(ip + 4, 0x100);
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    std::memcpy(ip + 12, addrs, 8);
    uint8_t* tcp = ip + 20;
    PutBe16(tcp, 1234);
    PutBe16(tcp + 2, 80);
    tcp[4] = uint8_t(seq >> 24);
    tcp[5] = uint8_t(seq >> 16);
    tcp[6] = uint8_t(seq >> 8);
    tcp[7] = uint8_t(seq);
    tcp[12] = 0x50;
    tcp[13] = flags;
    for (uint32_t i = 0; i < payload; i++)
        tcp[20 + i] = uint8_t(i * 13 + 1);
    const uint16_t pseudo = Sum(addrs, 8, 6 + (withLength ? 20 + payload : 0));
    PutBe16(tcp + 16, pseudo);
    return f;
}

// A TCP segment's checksum is right when the sum over the pseudo-header
// and the segment is all ones.
bool TcpChecksumOk(const std::vector<uint8_t>& f)
{
    const uint8_t* ip = &f[14];
    const uint32_t tcpLength = Be16(ip + 2) - 20;
    const uint32_t pseudo = Sum(ip + 12, 8, 6 + tcpLength);
    return Sum(ip + 20, tcpLength, pseudo) == 0xFFFF;
}

class E1000TxTest : public testing::Test {
protected:
    void SetUp() override
    {
        shared_.assign(Mon::E1000_SHARED_BYTES, 0);
        guest_.assign(0x40000, 0);
        shared_[Mon::E1000_SH_TX_ENABLED] = 1;
        SetReg(Mon::E1000_TDBAL, uint32_t(kRing));
        SetReg(Mon::E1000_TDLEN, kSlots * 16);
        io_.guestRead = [this](uint64_t phys, void* dst, uint32_t length) {
            if (phys > guest_.size() || length > guest_.size() - phys)
                return false;
            std::memcpy(dst, guest_.data() + phys, length);
            return true;
        };
        io_.guestWrite = [this](uint64_t phys, const void* src, uint32_t length) {
            if (phys > guest_.size() || length > guest_.size() - phys)
                return false;
            std::memcpy(guest_.data() + phys, src, length);
            return true;
        };
        io_.send = [this](const uint8_t* f, uint32_t n) { sent_.emplace_back(f, f + n); };
    }
    void SetReg(uint32_t offset, uint32_t value) { std::memcpy(&shared_[offset], &value, 4); }
    uint32_t RegValue(uint32_t offset)
    {
        uint32_t v;
        std::memcpy(&v, &shared_[offset], 4);
        return v;
    }
    void Put(uint32_t slot, const uint8_t d[16]) { std::memcpy(&guest_[kRing + 16 * slot], d, 16); }
    // A legacy descriptor of length bytes at address.
    void Legacy(uint32_t slot, uint64_t address, uint16_t length, uint8_t cmd, uint8_t cso = 0, uint8_t css = 0,
                uint16_t special = 0)
    {
        uint8_t d[16] = {};
        std::memcpy(d, &address, 8);
        std::memcpy(d + 8, &length, 2);
        d[10] = cso;
        d[11] = cmd;
        d[13] = css;
        std::memcpy(d + 14, &special, 2);
        Put(slot, d);
    }
    void Context(uint32_t slot, uint8_t ipcss, uint8_t ipcso, uint16_t ipcse, uint8_t tucss, uint8_t tucso,
                 uint8_t tucmd, uint32_t paylen = 0, uint8_t hdrlen = 0, uint16_t mss = 0)
    {
        uint8_t d[16] = {ipcss, ipcso};
        std::memcpy(d + 2, &ipcse, 2);
        d[4] = tucss;
        d[5] = tucso;
        const uint32_t w = paylen & 0xFFFFF;
        std::memcpy(d + 8, &w, 4);
        d[11] = uint8_t(tucmd | 0x20);
        d[13] = hdrlen;
        std::memcpy(d + 14, &mss, 2);
        Put(slot, d);
    }
    void Data(uint32_t slot, uint64_t address, uint32_t length, uint8_t dcmd, uint8_t popts)
    {
        uint8_t d[16] = {};
        std::memcpy(d, &address, 8);
        const uint32_t w = (length & 0xFFFFF) | 1u << 20;
        std::memcpy(d + 8, &w, 4);
        d[11] = uint8_t(dcmd | 0x20);
        d[13] = popts;
        Put(slot, d);
    }
    uint32_t Drain(uint32_t tail)
    {
        SetReg(Mon::E1000_TDT, tail);
        return E1000TxDrain(shared_.data(), 0, queue_, io_);
    }
    uint8_t Status(uint32_t slot) { return guest_[kRing + 16 * slot + 12]; }

    std::vector<uint8_t> shared_, guest_;
    std::vector<std::vector<uint8_t>> sent_;
    E1000TxIo io_;
    E1000TxQueue queue_;
};

// Legacy descriptors: a frame over two descriptors goes out whole at its
// EOP; DD is written where RS asks; TDH, the ring size and the completion
// mark follow. The IC checksum covers CSS to the end.
TEST_F(E1000TxTest, LegacyFrameOverTwoDescriptorsWithChecksumInsertion)
{
    std::vector<uint8_t> frame(100);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(i);
    frame[50] = frame[51] = 0;
    std::memcpy(&guest_[kData], frame.data(), 40);
    std::memcpy(&guest_[kData + 0x100], frame.data() + 40, 60);
    Legacy(0, kData, 40, 0);
    Legacy(1, kData + 0x100, 60, 0x01 | 0x04 | 0x08, 50, 14);
    EXPECT_EQ(Drain(2), 2u);
    ASSERT_EQ(sent_.size(), 1u);
    ASSERT_EQ(sent_[0].size(), 100u);
    EXPECT_EQ(Sum(sent_[0].data() + 14, 86), 0xFFFF) << "the inserted checksum";
    EXPECT_TRUE(std::equal(sent_[0].begin(), sent_[0].begin() + 50, frame.begin()));
    EXPECT_EQ(Status(0) & 1, 0) << "no RS";
    EXPECT_EQ(Status(1) & 1, 1);
    EXPECT_EQ(RegValue(Mon::E1000_TDH), 2u);
    EXPECT_EQ(shared_[Mon::E1000_SH_TXDW_PENDING0], 1);
    uint16_t size;
    std::memcpy(&size, &shared_[Mon::E1000_SH_TX_RING_SIZE0], 2);
    EXPECT_EQ(size, kSlots);
}

// Context and data descriptors: the IP and TCP checksums as POPTS asks,
// and the VLAN tag inserted behind the addresses.
TEST_F(E1000TxTest, ChecksumOffloadAndVlanInsertion)
{
    const std::vector<uint8_t> frame = TcpFrame(200, 7, 0x18, true);
    std::memcpy(&guest_[kData], frame.data(), frame.size());
    Context(0, 14, 24, 33, 34, 50, 0x03);
    Data(1, kData, 54, 0, 0x03);
    Data(2, kData + 54, uint32_t(frame.size() - 54), 0x01 | 0x08 | 0x40, 0x03);
    const uint16_t tci = 0x0123;
    std::memcpy(&guest_[kRing + 16 * 2 + 14], &tci, 2);
    EXPECT_EQ(Drain(3), 3u);
    ASSERT_EQ(sent_.size(), 1u);
    std::vector<uint8_t> got = sent_[0];
    ASSERT_EQ(got.size(), frame.size() + 4);
    EXPECT_EQ(Be16(&got[12]), 0x8100);
    EXPECT_EQ(Be16(&got[14]), tci);
    got.erase(got.begin() + 12, got.begin() + 16);
    EXPECT_EQ(Sum(&got[14], 20), 0xFFFF) << "IP header checksum";
    EXPECT_TRUE(TcpChecksumOk(got));
}

// TCP segmentation: 2500 payload bytes at MSS 1000 make three segments
// with their lengths, IP ids, sequence numbers, flags (FIN and PSH only on
// the last) and checksums.
TEST_F(E1000TxTest, SegmentationMakesSegmentsWithTheirOwnHeaders)
{
    const std::vector<uint8_t> frame = TcpFrame(2500, 1000, 0x19, false);
    std::memcpy(&guest_[kData], frame.data(), frame.size());
    Context(0, 14, 24, 33, 34, 50, 0x03 | 0x04, 2500, 54, 1000);
    Data(1, kData, uint32_t(frame.size()), 0x01 | 0x04 | 0x08, 0x03);
    EXPECT_EQ(Drain(2), 2u);
    ASSERT_EQ(sent_.size(), 3u);
    const uint32_t sizes[3] = {1000, 1000, 500};
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t>& s = sent_[i];
        ASSERT_EQ(s.size(), 54 + sizes[i]);
        EXPECT_EQ(Be16(&s[16]), 40 + sizes[i]);
        EXPECT_EQ(Be16(&s[18]), 0x100 + i);
        EXPECT_EQ(Be32(&s[38]), 1000 + 1000 * i);
        EXPECT_EQ(s[47], i == 2 ? 0x19 : 0x10);
        EXPECT_EQ(Sum(&s[14], 20), 0xFFFF);
        EXPECT_TRUE(TcpChecksumOk(s));
        EXPECT_EQ(s[54], frame[54 + 1000 * i]);
    }
}

// What the guest got wrong: a tail beyond the ring moves nothing, a buffer
// outside guest memory drops its frame (the descriptor is done all the
// same), a queue with transmission off is not walked, and a head at the
// ring's end wraps.
TEST_F(E1000TxTest, BadPointersAndBuffersAreSurvived)
{
    Legacy(0, uint64_t(1) << 40, 60, 0x01 | 0x08);
    EXPECT_EQ(Drain(kSlots), 0u);
    EXPECT_EQ(Drain(1), 1u);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(Status(0) & 1, 1);
    Legacy(1, kData, 60, 0x01);
    shared_[Mon::E1000_SH_TX_ENABLED] = 0;
    EXPECT_EQ(Drain(2), 0u);
    shared_[Mon::E1000_SH_TX_ENABLED] = 1;
    SetReg(Mon::E1000_TDH, kSlots - 1);
    Legacy(kSlots - 1, kData, 60, 0x01);
    Legacy(0, kData, 60, 0x01);
    EXPECT_EQ(Drain(1), 2u);
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(RegValue(Mon::E1000_TDH), 1u);
}

} // namespace
