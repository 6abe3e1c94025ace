// The IDE controller across a state image: a PIO transfer split by a save
// and a load goes on with the bytes it had, and a request still at the host
// when the save starts is finished into the saved state.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/Sare/SareEngine.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Storage/Ide.h"
#include "Emulation/Storage/IdeRow.h"
#include "sare/SareFixture.h"
#include "storage/IdeMachine.h"
#include "support/LogCapture.h"

using namespace Mon;
using namespace SareTest;

namespace {

constexpr uint16_t kData = 0x1F0, kCount = 0x1F2, kLbaLow = 0x1F3, kDevice = 0x1F6, kCommand = 0x1F7,
                   kControl = 0x3F6;
constexpr uint32_t kImageBytes = 0x40000;
constexpr uint32_t kSaveFlags = SARE_SELECT | SARE_PHASE_BEFORE_SUSPEND;

class IdeSuspend : public IdeMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartDisk(64, {0, 1, 2, 3, 4, 5, 6, 7, 8});
        root_ = tables_.Root(tables_.Make({Tables::Sub("ide", g_Emulate_PciIde)}));
    }

    // A command on sectors from lba on, its completion left to the caller.
    void Command(uint8_t command, uint32_t count, uint32_t lba)
    {
        Out(kCount, 1, count);
        Out(kLbaLow, 1, lba);
        Out(kDevice, 1, 0xE0);
        uint32_t value = command;
        IoPortWrite(kCommand, 1, &value, 1);
    }
    std::vector<uint16_t> Words(uint32_t n)
    {
        std::vector<uint16_t> words(n);
        IoPortRead(kData, 2, words.data(), n);
        Complete();
        return words;
    }
    void WriteWords(const std::vector<uint16_t>& words)
    {
        IoPortWrite(kData, 2, const_cast<uint16_t*>(words.data()), words.size());
        Complete();
    }
    // Word w of a transfer starting at sector `first` of the image.
    static uint16_t Expected(uint32_t first, uint32_t w)
    {
        const uint32_t byte = (w * 2) % IDE_SECTOR;
        const uint64_t sector = first + w * 2 / IDE_SECTOR;
        return uint16_t(Pattern(sector, byte) | Pattern(sector, byte + 1) << 8);
    }
    bool Save(std::vector<uint8_t>& image) { return SareTest::Save(root_, image, kImageBytes, kSaveFlags); }

    Tables tables_;
    const SareItem* root_ = nullptr;
    LogCapture log_;
};

// READ SECTORS of three sectors is still at the host when the save starts:
// the save finishes it. The guest reads 300 words, the machine is saved,
// the guest goes on and starts another read over the data buffer; the
// load puts back the transfer and its bytes, and the guest reads the other
// 468 words as they are on the disk, then the drive is ready.
TEST_F(IdeSuspend, APioReadSplitBySaveAndLoadReadsTheRightBytes)
{
    Command(0x20, 3, 2);
    ASSERT_EQ(Record(0).uBusy, 1u) << "the completion is not taken yet";
    std::vector<uint8_t> before;
    ASSERT_TRUE(Save(before)) << log_.Text();
    EXPECT_EQ(Record(0).uBusy, 0u);
    EXPECT_EQ(In8(kControl), 0x58) << "the data is there";

    const std::vector<uint16_t> head = Words(300);
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    for (uint32_t w = 0; w < 300; w++)
        ASSERT_EQ(head[w], Expected(2, w)) << w;

    Words(468);
    Command(0x20, 4, 5);
    Complete();
    Words(10);

    ASSERT_TRUE(Load(root_, image)) << log_.Text();
    EXPECT_EQ(In8(kControl), 0x58);
    const std::vector<uint16_t> tail = Words(468);
    for (uint32_t w = 0; w < 468; w++)
        ASSERT_EQ(tail[w], Expected(2, 300 + w)) << w;
    EXPECT_EQ(In8(kControl), 0x50) << "the read is over";
}

// WRITE SECTORS of two sectors: the guest has given 300 words when the
// machine is saved; after the load it gives the rest, and the disk holds
// every word the guest wrote.
TEST_F(IdeSuspend, APioWriteSplitBySaveAndLoadWritesEveryWord)
{
    std::vector<uint16_t> words(512);
    for (uint32_t w = 0; w < words.size(); w++)
        words[w] = uint16_t(0xA000 + w * 3);
    Command(0x30, 2, 20);
    WriteWords(std::vector<uint16_t>(words.begin(), words.begin() + 300));
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    WriteWords(std::vector<uint16_t>(212, 0xDEAD));
    Command(0x30, 1, 30);
    WriteWords(std::vector<uint16_t>(100, 0xBEEF));

    ASSERT_TRUE(Load(root_, image)) << log_.Text();
    WriteWords(std::vector<uint16_t>(words.begin() + 300, words.end()));
    EXPECT_EQ(In8(kControl), 0x50);
    for (uint32_t s = 0; s < 2; s++) {
        const std::vector<uint8_t> sector = ImageSector(20 + s);
        for (uint32_t w = 0; w < 256; w++)
            ASSERT_EQ(uint16_t(sector[2 * w] | sector[2 * w + 1] << 8), words[s * 256 + w]) << s << " " << w;
    }
}

} // namespace
