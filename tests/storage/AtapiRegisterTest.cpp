// The packet interface of an optical drive on the primary master, through
// the port table, with the host's disk worker serving an ISO image: packet
// reception, data blocks and their interrupt reasons, identify data, the
// media check, packets longer than 12 bytes and a seeded random run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Emulation/IoPorts.h"
#include "Emulation/Storage/Atapi.h"
#include "Emulation/Storage/Ide.h"
#include "storage/IdeMachine.h"
#include "Emulation/Storage/IdeRow.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "TestPaths.h"

using namespace Mon;

namespace {

constexpr uint16_t kData = 0x1F0, kFeatures = 0x1F1, kReason = 0x1F2, kByteLow = 0x1F4, kByteHigh = 0x1F5,
                   kCommand = 0x1F7, kControl = 0x3F6;
constexpr uint32_t kSectors = 64;

class AtapiRegisters : public IdeMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartCd(Image());
    }

    // The medium: 64 sectors of a pattern.
    virtual std::string Image()
    {
        const std::string iso = NewImage("-iso", uint64_t(kSectors) * 2048);
        std::vector<uint8_t> bytes(kSectors * 2048);
        for (uint32_t i = 0; i < bytes.size(); i++)
            bytes[i] = uint8_t(i / 2048 * 5 + i);
        int fd = open(iso.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        close(fd);
        image_ = bytes;
        return iso;
    }

    // READ(10) of whole sectors by PIO.
    std::vector<uint8_t> ReadSectors(uint32_t lba, uint32_t count)
    {
        Packet({0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, uint8_t(count)},
               0xF800);
        return Read(count * 2048);
    }

    // PACKET with the byte count limit, then the 12 bytes as `shape` says:
    // words one by one, or one string of six words.
    void Packet(std::vector<uint8_t> packet, uint16_t limit, bool string = true, uint8_t features = 0)
    {
        packet.resize(12);
        Out(kFeatures, 1, features);
        Out(kByteLow, 1, limit & 0xFF);
        Out(kByteHigh, 1, limit >> 8);
        Out(kCommand, 1, 0xA0);
        if (string) {
            IoPortWrite(kData, 2, packet.data(), 6);
            Complete();
            return;
        }
        for (uint32_t i = 0; i < 12; i += 2)
            Out(kData, 2, packet[i] | packet[i + 1] << 8);
    }

    std::vector<uint8_t> Read(uint32_t bytes)
    {
        std::vector<uint8_t> data(bytes);
        IoPortRead(kData, 2, data.data(), bytes / 2);
        Complete();
        return data;
    }

    uint8_t Status() { return In8(kControl); }
    uint32_t ByteCount() { return In8(kByteLow) | In8(kByteHigh) << 8; }
    IdeRequest& Drive() { return Record(0); }

    std::vector<uint8_t> image_;
};

// Six single words or one string of six: the packet goes to the host with
// the twelfth byte, not before.
TEST_F(AtapiRegisters, APacketIsHandedOverWithItsTwelfthByte)
{
    for (const bool string : {false, true}) {
        SCOPED_TRACE(string ? "one string" : "six words");
        Out(kFeatures, 1, 0);
        Out(kCommand, 1, 0xA0);
        EXPECT_EQ(Status(), 0x58);
        EXPECT_EQ(In8(kReason), 1) << "the packet is expected";
        const uint16_t tur[6] = {};
        if (string) {
            IoPortWrite(kData, 2, const_cast<uint16_t*>(tur), 6);
        } else {
            for (uint32_t i = 0; i < 5; i++) {
                Out(kData, 2, 0);
                EXPECT_EQ(Drive().uPacketOffset, 2 * (i + 1));
                EXPECT_EQ(Status(), 0x58);
            }
            Out(kData, 2, 0);
        }
        Complete();
        EXPECT_EQ(Status(), 0x50);
        EXPECT_EQ(In8(kReason), 3);
        EXPECT_EQ(Drive().uIrqPending, 1u);
    }
}

// 4096 bytes in blocks of 2048: reason 2 and an interrupt after the first
// block, reason 3, status 0x50 and an interrupt after the last; a 3000-byte
// transfer's second block is 952 bytes.
TEST_F(AtapiRegisters, DataComesInBlocksOfTheByteCount)
{
    Packet({0x28, 0, 0, 0, 0, 2, 0, 0, 2}, 2048);
    EXPECT_EQ(Status(), 0x58);
    EXPECT_EQ(In8(kReason), 2);
    EXPECT_EQ(ByteCount(), 2048u);
    In8(kCommand);
    EXPECT_EQ(Read(2048), std::vector<uint8_t>(image_.begin() + 2 * 2048, image_.begin() + 3 * 2048));
    EXPECT_EQ(Drive().uIrqPending, 1u);
    EXPECT_EQ(In8(kReason), 2);
    EXPECT_EQ(Status(), 0x48);
    In8(kCommand);
    EXPECT_EQ(Read(2048), std::vector<uint8_t>(image_.begin() + 3 * 2048, image_.begin() + 4 * 2048));
    EXPECT_EQ(Drive().uIrqPending, 1u);
    EXPECT_EQ(In8(kReason), 3);
    EXPECT_EQ(Status(), 0x50);

    // After the transfer the data port has nothing for the guest.
    EXPECT_EQ(In(kData, 2), 0xFFFFu);
    EXPECT_EQ(Drive().uPacketOffset, 0u);

    // The host's reply of 3000 bytes, as the worker leaves it.
    IdeRequest& r = Drive();
    r.uCommand = 0xA0;
    r.uStatus = IDE_STATUS_DATA;
    r.uSectorCount = 2;
    r.uPacketOffset = 0;
    r.iTransferLeft = 3000;
    r.iBlockLeft = 2048;
    IdeSetCylinder(&r, 2048);
    Read(2048);
    EXPECT_EQ(ByteCount(), 952u);
    EXPECT_EQ(In8(kReason), 2);
    Read(952);
    EXPECT_EQ(In8(kReason), 3);
}

// A CD read of three sectors by PIO, split by a save after 3000 bytes: the
// guest then reads on and starts another read; after the load it reads the
// other 3144 bytes as they are on the medium.
TEST_F(AtapiRegisters, AReadSplitBySaveAndLoadGoesOnWithItsBytes)
{
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("ide", g_Emulate_PciIde)}));
    Packet({0x28, 0, 0, 0, 0, 4, 0, 0, 3}, 0xF800);
    EXPECT_EQ(Read(3000), std::vector<uint8_t>(image_.begin() + 4 * 2048, image_.begin() + 4 * 2048 + 3000));
    std::vector<uint8_t> image;
    LogCapture log;
    ASSERT_TRUE(SareTest::Save(root, image, 0x40000)) << log.Text();
    Read(3144);
    ReadSectors(10, 2);

    ASSERT_TRUE(SareTest::Load(root, image)) << log.Text();
    EXPECT_EQ(Read(3144), std::vector<uint8_t>(image_.begin() + 4 * 2048 + 3000, image_.begin() + 7 * 2048));
    EXPECT_EQ(In8(kReason), 3);
    EXPECT_EQ(Status(), 0x50);
}

// While the drive waits for the packet the data port is the guest's to
// write: a read gives all ones and leaves the packet's bytes where they are.
TEST_F(AtapiRegisters, ADataReadBeforeThePacketGivesNothing)
{
    // A transfer leaves its bytes in the data buffer.
    EXPECT_EQ(ReadSectors(5, 1), std::vector<uint8_t>(image_.begin() + 5 * 2048, image_.begin() + 6 * 2048));
    Out(kFeatures, 1, 0);
    Out(kCommand, 1, 0xA0);
    ASSERT_EQ(In8(kReason), 1);
    uint16_t words[4] = {};
    IoPortRead(kData, 2, words, 4);
    for (uint16_t w : words)
        EXPECT_EQ(w, 0xFFFF);
    EXPECT_EQ(In(kData, 2), 0xFFFFu);
    EXPECT_EQ(Drive().uPacketOffset, 0u);
    // The packet still goes through whole.
    const uint8_t read10[12] = {0x28, 0, 0, 0, 0, 7, 0, 0, 1};
    IoPortWrite(kData, 2, const_cast<uint8_t*>(read10), 6);
    Complete();
    EXPECT_EQ(In8(kReason), 2);
    EXPECT_EQ(Read(2048), std::vector<uint8_t>(image_.begin() + 7 * 2048, image_.begin() + 8 * 2048));
}

TEST_F(AtapiRegisters, IdentifyDataNameTheDrivesPosition)
{
    IdeRequest& r = Drive();
    r.uStackIndex = 2;
    AtapiBuildIdentifyData(&r);
    auto text = [&](uint32_t word, uint32_t chars) {
        std::string s;
        for (uint32_t i = 0; i < chars; i += 2)
            s += {char(r.Identify[2 * (word + i / 2) + 1]), char(r.Identify[2 * (word + i / 2)])};
        return s;
    };
    EXPECT_EQ(text(27, 20), "Virtual DVD-ROM [2] ");
    EXPECT_EQ(text(10, 20), "  - 31415C265       ");
    EXPECT_EQ(text(23, 8), "FWR10003");
    EXPECT_EQ(r.Identify[0] | r.Identify[1] << 8, 0x8580);
    EXPECT_EQ(r.Identify[2 * 46] | r.Identify[2 * 46 + 1], 0) << "the model's last four bytes";
    uint8_t sum = 0;
    for (uint8_t b : r.Identify)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(r.uMediaState, 2u);
}

// The first media check after the identify data were built finds the
// medium as a change, the next as present; taking the medium out is again
// a change, then the empty drive reports error 2 and leaves the status
// (whose ERR the read of the error register before cleared).
TEST_F(AtapiRegisters, GetMediaStatusReportsAChangeOnce)
{
    struct Case {
        bool eject;
        uint32_t errorAndStatus;
    };
    const Case cases[] = {{false, 0x0841}, {false, 0x0050}, {true, 0x0841}, {false, 0x0240}};
    for (const Case& c : cases) {
        if (c.eject)
            worker_->ChangeMedium(0, Host::DiskImage{});
        Out(kCommand, 1, 0xDA);
        const uint32_t status = Status();
        EXPECT_EQ(uint32_t(In8(kFeatures)) << 8 | status, c.errorAndStatus);
        EXPECT_EQ(Drive().uIrqPending, 1u);
    }
    EXPECT_EQ(mediaChecks_, 4u);
}

// A packet longer than 12 bytes ends the command with ABRT and an
// interrupt; the drive takes the next packet as usual.
TEST_F(AtapiRegisters, APacketLongerThanTwelveBytesIsAborted)
{
    struct Case {
        const char* what;
        uint32_t words;       // single words first
        uint32_t size, count; // then one access
    };
    const Case cases[] = {{"a doubleword at byte 10", 5, 4, 1}, {"a string of seven words", 0, 2, 7},
                          {"a string of four doublewords", 0, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Out(kFeatures, 1, 0);
        Out(kCommand, 1, 0xA0);
        for (uint32_t i = 0; i < c.words; i++)
            Out(kData, 2, 0);
        const uint8_t bytes[16] = {};
        IoPortWrite(kData, c.size, const_cast<uint8_t*>(bytes), c.count);
        Complete();
        EXPECT_EQ(Status(), 0x41);
        EXPECT_EQ(In8(kFeatures), 0x04);
        EXPECT_EQ(Drive().uIrqPending, 1u);
        EXPECT_EQ(Drive().uPacketOffset, 0u);
    }
    Packet({0x00}, 0);
    EXPECT_EQ(Status(), 0x50);
}

// A byte-wide data read and reads after the data fail with all ones or
// restart nothing; a packet by DMA waits for the start bit.
TEST_F(AtapiRegisters, OddDataAccessesAndADmaPacketWithoutItsStart)
{
    Packet({0x12, 0, 0, 0, 36}, 36);
    uint32_t value = 0;
    IoPortRead(kData, 1, &value, 1);
    EXPECT_EQ(value & 0xFF, 0xFFu) << "a byte-wide read";
    EXPECT_EQ(Drive().uPacketOffset, 0u);
    const std::vector<uint8_t> inquiry = Read(36);
    EXPECT_EQ(inquiry[0], 0x05);
    EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 31), "Virtual DVD-ROM");
    EXPECT_EQ(Status(), 0x50);

    Packet({0x28, 0, 0, 0, 0, 1, 0, 0, 1}, 0, true, 1);
    EXPECT_EQ(Status(), 0xC0) << "waits for the bus master";
    EXPECT_EQ(Drive().uBusy, 0u);
    EXPECT_EQ(g_PciIde.uiWaitingDev[0], 0u);
}

// The boot disk's ISO from the build, read by packets as firmware reads it:
// the boot record names the catalogue, whose default entry emulates a hard
// disk over the boot disk's sectors.
class BootIso : public AtapiRegisters {
protected:
    std::string Image() override { return MON_BOOT_ISO_PATH; }
};

TEST_F(BootIso, TheBootCatalogueLeadsToTheBootSector)
{
    const std::vector<uint8_t> record = ReadSectors(17, 1);
    EXPECT_EQ(std::string(record.begin() + 1, record.begin() + 6), "CD001");
    EXPECT_EQ(std::string(record.begin() + 7, record.begin() + 30), "EL TORITO SPECIFICATION");
    const uint32_t catalogue = record[71] | record[72] << 8 | record[73] << 16 | uint32_t(record[74]) << 24;

    const std::vector<uint8_t> entries = ReadSectors(catalogue, 1);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 32; i += 2)
        sum = uint16_t(sum + (entries[i] | entries[i + 1] << 8));
    EXPECT_EQ(entries[0], 1) << "validation entry";
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(entries[32], 0x88) << "bootable";
    EXPECT_EQ(entries[33], 4) << "hard-disk emulation";
    const uint32_t start = entries[40] | entries[41] << 8 | entries[42] << 16 | uint32_t(entries[43]) << 24;

    std::ifstream in(MON_BOOT_DISK_PATH, std::ios::binary);
    std::vector<uint8_t> disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(disk.size(), 1u << 20);
    const std::vector<uint8_t> first = ReadSectors(start, 4);
    EXPECT_EQ(first, std::vector<uint8_t>(disk.begin(), disk.begin() + 4 * 2048));
    EXPECT_EQ(first[510] | first[511] << 8, 0xAA55);

    const std::vector<uint8_t> volume = ReadSectors(16, 1);
    Packet({0x25}, 8);
    const std::vector<uint8_t> capacity = Read(8);
    const uint32_t sectors = volume[80] | volume[81] << 8 | volume[82] << 16 | uint32_t(volume[83]) << 24;
    EXPECT_EQ(uint32_t(capacity[0] << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3]), sectors - 1);
    EXPECT_EQ(sectors, start + (1u << 20) / 2048) << "the image ends the volume";
}

// A seeded random run with packets of known opcodes among the accesses.
TEST_F(AtapiRegisters, RandomAccessesWithPacketsRunClean) { RandomAccesses(20261216, 20000, true); }

} // namespace
