// The optical-drive guest program (tests/guest/AtapiCd.s), run by
// EmulateInstruction from the reset vector against ISO image files that the
// host's disk worker serves: identify data, packets by PIO and DMA, sense
// data after an error and after the host changed the medium, and a packet
// longer than 12 bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>

#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Storage/Ide.h"
#include "storage/IdeMachine.h"
#include "support/DebugPort.h"

extern "C" const uint8_t GuestAtapiCd[], GuestAtapiCdEnd[];

using namespace Mon;

namespace {

constexpr uint32_t kSector = 2048;

uint8_t IsoByte(uint32_t tag, uint64_t sector, uint32_t byte) { return uint8_t(tag + sector * 13 + byte * 3); }

class AtapiGuest : public IdeMachine {
protected:
    std::string Iso(uint32_t tag, uint32_t sectors)
    {
        const std::string path = NewImage("-iso" + std::to_string(tag), uint64_t(sectors) * kSector);
        std::vector<uint8_t> bytes(uint64_t(sectors) * kSector);
        for (uint32_t s = 0; s < sectors; s++)
            for (uint32_t i = 0; i < kSector; i++)
                bytes[uint64_t(s) * kSector + i] = IsoByte(tag, s, i);
        int fd = open(path.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        close(fd);
        return path;
    }

    std::vector<uint8_t> Expected(uint32_t tag, uint64_t sector, uint32_t count)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t s = 0; s < count; s++)
            for (uint32_t i = 0; i < kSector; i++)
                bytes.push_back(IsoByte(tag, sector + s, i));
        return bytes;
    }

    void SetUp() override
    {
        GuestMachine::SetUp();
        StartCd(Iso(1, 16));
        StartAtResetVector(GuestAtapiCd, GuestAtapiCdEnd, 0x7000);
        DebugPort::Claim();
        Poke<uint64_t>(0x11800, 0x30000 | uint64_t(kSector) << 32 | 0x80ull << 56);
    }

    // The checkpoints; the medium changes at `change`.
    std::map<uint32_t, uint32_t> Run(uint32_t change, const std::string& next)
    {
        std::map<uint32_t, uint32_t> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < 200000 && !AtHlt(); n++) {
            const uint32_t before = port.count;
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            Complete();
            if (port.count == before)
                continue;
            stream[port.value] = uint32_t(env.Gpr(3));
            if (port.value == change) {
                Host::DiskImage image;
                std::string error;
                EXPECT_TRUE(Host::OpenDiskImage(next, true, &image, &error)) << error;
                worker_->ChangeMedium(0, image);
            }
        }
        return stream;
    }
};

TEST_F(AtapiGuest, TheGuestReadsTheIsoByPacketsAndSeesTheMediumChange)
{
    const std::map<uint32_t, uint32_t> expected = {
        {0x10, 0x0050},                     // identify data read, ready
        {0x20, 0x0050},                     // TEST UNIT READY
        {0x30, 0x5441},                     // past the end: ILLEGAL REQUEST, ABRT
        {0x31, 0x0050},                     // REQUEST SENSE
        {0x40, 0x5002},                     // two blocks, then ready
        {0x50, 0x0050}, {0x58, 0x0050},     // READ TOC, READ CAPACITY
        {0x60, 0x5064},                     // DMA: the drive ready, the bus master's interrupt
        {0x70, 0x0841},                     // GET MEDIA STATUS: the medium changed
        {0x71, 0x0050},                     // and then it is present
        {0x72, 0x6041},                     // UNIT ATTENTION
        {0x73, 0x0050}, {0x74, 0x0050},     // REQUEST SENSE, READ(10)
        {0x80, 0x0441},                     // 14 packet bytes: ABRT
    };
    EXPECT_EQ(Run(0x60, Iso(2, 8)), expected);
    ASSERT_TRUE(AtHlt());

    const std::vector<uint8_t> identify = Peek(0x10000, 512);
    EXPECT_EQ(identify[0] | identify[1] << 8, 0x8580);
    uint8_t sum = 0;
    for (uint8_t b : identify)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);

    const std::vector<uint8_t> sense = Peek(0x10200, 18);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x05);
    EXPECT_EQ(sense[12], 0x21) << "LBA out of range";
    EXPECT_EQ(Peek(0x12000, 2 * kSector), Expected(1, 3, 2));
    const std::vector<uint8_t> toc = {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0, 0, 0, 0, 16};
    EXPECT_EQ(Peek(0x10300, 20), toc);
    const std::vector<uint8_t> capacity = {0, 0, 0, 15, 0, 0, 0x08, 0};
    EXPECT_EQ(Peek(0x10400, 8), capacity);
    EXPECT_EQ(Peek(0x30000, kSector), Expected(1, 5, 1));
    const std::vector<uint8_t> attention = Peek(0x10500, 18);
    EXPECT_EQ(attention[2], 0x06);
    EXPECT_EQ(attention[12], 0x28) << "medium may have changed";
    EXPECT_EQ(Peek(0x13000, kSector), Expected(2, 1, 1));
    EXPECT_EQ(mediaChecks_, 2u);
}

} // namespace
