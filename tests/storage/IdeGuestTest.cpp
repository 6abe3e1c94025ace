// The IDE guest program (tests/guest/IdeDisk.s), run by EmulateInstruction
// from the reset vector against a disk image file that the host's disk
// worker serves: IDENTIFY, PIO and bus-master reads and writes with 28- and
// 48-bit addresses, and the error bits of a read past the end, an unknown
// command and a bus-master direction that contradicts the command.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Storage/Ide.h"
#include "storage/IdeMachine.h"
#include "support/DebugPort.h"

extern "C" const uint8_t GuestIdeDisk[], GuestIdeDiskEnd[];

using namespace Mon;

namespace {

constexpr uint64_t kSectors = 0x1000006;     // LBA 0x1000005 is the last
constexpr uint64_t kLast = kSectors - 1;

class IdeGuest : public IdeMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartDisk(kSectors, {5, 6, 7, 8, 10, 11, 20, 21, kLast});
        StartAtResetVector(GuestIdeDisk, GuestIdeDiskEnd, 0x7000);
        DebugPort::Claim();
        // The tables of the bus-master steps and the data the writes send.
        Poke<uint64_t>(0x11000, 0x20000 | uint64_t(512) << 32);
        Poke<uint64_t>(0x11008, 0x30000 | uint64_t(512) << 32 | 0x80ull << 56);
        Poke<uint64_t>(0x11100, 0x40000 | uint64_t(1024) << 32 | 0x80ull << 56);
        for (uint32_t i = 0; i < 1024; i++) {
            Poke<uint8_t>(0x12000 + i, uint8_t(0xA0 ^ i ^ (i >> 8)));
            Poke<uint8_t>(0x40000 + i, uint8_t(0x3C + i * 5));
        }
    }

    std::map<uint32_t, uint32_t> Run(uint32_t limit = 200000)
    {
        std::map<uint32_t, uint32_t> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit && !AtHlt(); n++) {
            const uint32_t before = port.count;
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            Complete();
            if (port.count != before)
                stream[port.value] = (uint32_t)env.Gpr(3);
        }
        return stream;
    }

    std::vector<uint8_t> Expected(uint64_t sector)
    {
        std::vector<uint8_t> bytes(IDE_SECTOR);
        for (uint32_t i = 0; i < IDE_SECTOR; i++)
            bytes[i] = Pattern(sector, i);
        return bytes;
    }
};

TEST_F(IdeGuest, TheGuestIdentifiesReadsAndWritesTheDisk)
{
    const std::map<uint32_t, uint32_t> expected = {
        {0x10, 0x58},   {0x11, 0x50},                     // IDENTIFY: data, then ready
        {0x20, 0x58},   {0x21, 0x50},                     // PIO read
        {0x30, 0x58},   {0x31, 0x50},                     // PIO write
        {0x40, 0x58},   {0x41, 0x50},                     // 48-bit PIO read
        {0x50, 0x64},   {0x51, 0x50},                     // DMA read: interrupt, ready
        {0x60, 0x64},   {0x61, 0x50},                     // 48-bit DMA write
        {0x70, 0x1051},                                   // past the end: IDNF
        {0x80, 0x0441},                                   // unknown command: ABRT
        {0x90, 0x66},   {0x91, 0x0441},                   // wrong direction: error bit, ABRT
    };
    EXPECT_EQ(Run(), expected);
    ASSERT_TRUE(AtHlt());

    const std::vector<uint8_t> identify = Peek(0x10000, 512);
    auto word = [&](uint32_t w) { return uint32_t(identify[2 * w] | identify[2 * w + 1] << 8); };
    EXPECT_EQ(word(0), 0x0440u);
    EXPECT_EQ(word(60) | word(61) << 16, uint32_t(kSectors));
    EXPECT_EQ(word(100) | word(101) << 16, uint32_t(kSectors));
    EXPECT_EQ(word(102) | word(103), 0u);
    uint8_t sum = 0;
    for (uint8_t b : identify)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0) << "word 255 makes the data sum to zero";
    EXPECT_EQ(identify[510], 0xA5);

    EXPECT_EQ(Peek(0x10200, 512), Expected(5));
    EXPECT_EQ(Peek(0x10400, 512), Expected(6));
    EXPECT_EQ(Peek(0x10600, 512), Expected(kLast));
    EXPECT_EQ(Peek(0x20000, 512), Expected(7));
    EXPECT_EQ(Peek(0x30000, 512), Expected(8));
    for (uint32_t s = 0; s < 2; s++) {
        EXPECT_EQ(ImageSector(10 + s), Peek(0x12000 + 512 * s, 512)) << "PIO write, sector " << s;
        EXPECT_EQ(ImageSector(20 + s), Peek(0x40000 + 512 * s, 512)) << "DMA write, sector " << s;
    }
}

} // namespace
