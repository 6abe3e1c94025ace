// The host's SCSI target over a 100-block disk image and an ISO: replies
// cut to their allocation lengths, transfers planned against the image,
// failures with their sense data, an absent logical unit, and the data
// moved through a scatter list into guest memory and back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "DiskIo.h"
#include "ScsiTarget.h"

using namespace Host;

namespace {

constexpr uint64_t kBlocks = 100;

class ScsiTargetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = ::testing::TempDir() + "scsi-target-" + std::to_string(getpid()) + ".img";
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> block(kScsiBlock);
        for (uint64_t b = 0; b < kBlocks; b++) {
            std::memset(block.data(), int(b), block.size());
            ASSERT_TRUE(ImageWrite(fd, block.data(), block.size(), b * kScsiBlock));
        }
        close(fd);
    }
    void TearDown() override
    {
        CloseDiskImage(&image_);
        unlink(path_.c_str());
    }
    ScsiTarget Open(bool readOnly, DiskKind kind = DISK_KIND_HARD_DISK)
    {
        std::string error;
        EXPECT_TRUE(OpenDiskImage(path_, readOnly, &image_, &error)) << error;
        ScsiTarget t;
        ScsiAttach(&t, kind, &image_);
        return t;
    }
    static ScsiReply Run(ScsiTarget* t, std::vector<uint8_t> cdb, uint32_t lun = 0)
    {
        const uint32_t length = uint32_t(cdb.size());
        cdb.resize(16);
        return ScsiExecute(t, cdb.data(), length, lun);
    }

    std::string path_;
    DiskImage image_;
};

TEST_F(ScsiTargetTest, DiskRepliesAndFailures)
{
    ScsiTarget t = Open(true);
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t lun;
        bool good;
        std::vector<uint8_t> head;   // the reply's first bytes
        uint64_t length;
        uint8_t key, asc;            // the sense of a failure
    } cases[] = {
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, 0, true, {0x00, 0x00, 0x05, 0x02, 31}, 36},
        {"INQUIRY cut to 5", {0x12, 0, 0, 0, 5, 0}, 0, true, {0x00, 0x00, 0x05, 0x02, 31}, 5},
        {"INQUIRY of LUN 1", {0x12, 0, 0, 0, 36, 0}, 1, true, {0x7F}, 36},
        {"READ of LUN 1", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1, false, {}, 0, 5, 0x25},
        {"VPD page list", {0x12, 1, 0, 0, 255, 0}, 0, true, {0, 0, 0, 1, 0}, 5},
        {"VPD page 0x83", {0x12, 1, 0x83, 0, 255, 0}, 0, false, {}, 0, 5, 0x24},
        {"READ CAPACITY (10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, true, {0, 0, 0, 99, 0, 0, 2, 0}, 8},
        {"READ CAPACITY (16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0, true,
         {0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 2, 0}, 32},
        {"MODE SENSE (6) caching", {0x1A, 0, 0x08, 0, 255, 0}, 0, true, {31, 0, 0x80, 8}, 32},
        {"MODE SENSE (10) all, no descriptor", {0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0, 255, 0}, 0, true,
         {0, 26, 0, 0x80, 0, 0, 0, 0, 0x08, 0x12, 0x04}, 28},
        {"MODE SENSE of a page it lacks", {0x1A, 0, 0x1C, 0, 255, 0}, 0, false, {}, 0, 5, 0x24},
        {"READ (10) of the last block", {0x28, 0, 0, 0, 0, 99, 0, 0, 1, 0}, 0, true, {}, 512},
        {"READ (10) past the end", {0x28, 0, 0, 0, 0, 99, 0, 0, 2, 0}, 0, false, {}, 0, 5, 0x21},
        {"READ (16) far past the end", {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0},
         0, false, {}, 0, 5, 0x21},
        {"WRITE (10) of a read-only image", {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0, false, {}, 0, 7, 0x27},
        {"unknown opcode", {0x02, 0, 0, 0, 0, 0}, 0, false, {}, 0, 5, 0x20},
        {"a CDB shorter than its group", {0x28, 0, 0, 0, 0, 0}, 0, false, {}, 0, 5, 0x24},
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, true, {}, 0},
    };
    for (const Case& c : cases) {
        const ScsiReply r = Run(&t, c.cdb, c.lun);
        EXPECT_EQ(r.good, c.good) << c.what;
        if (!c.good) {
            const std::vector<uint8_t> sense = ScsiTakeSense(&t);
            EXPECT_EQ(sense[0], 0x70) << c.what;
            EXPECT_EQ(sense[2], c.key) << c.what;
            EXPECT_EQ(sense[12], c.asc) << c.what;
            continue;
        }
        EXPECT_EQ(r.length, c.length) << c.what;
        ASSERT_GE(r.bytes.size(), c.head.size()) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + c.head.size()), c.head) << c.what;
    }
    // REQUEST SENSE reports the last failure once.
    Run(&t, {0x28, 0, 0, 0, 0, 99, 0, 0, 2, 0});
    EXPECT_EQ(Run(&t, {0x03, 0, 0, 0, 18, 0}).bytes[2], 5);
    EXPECT_EQ(Run(&t, {0x03, 0, 0, 0, 18, 0}).bytes[2], 0);
}

// Data through a scatter list of three regions, one of them outside guest
// memory: a read stops there with ABORTED COMMAND.
TEST_F(ScsiTargetTest, MovesThroughTheScatterListAndFailsOutsideGuestMemory)
{
    ScsiTarget t = Open(false);
    std::vector<uint8_t> ram(0x4000, 0xEE);
    GuestMemoryAccess guest;
    guest.read = [&](uint64_t a, void* d, uint32_t n) {
        if (a + n > ram.size())
            return false;
        std::memcpy(d, ram.data() + a, n);
        return true;
    };
    guest.write = [&](uint64_t a, const void* s, uint32_t n) {
        if (a + n > ram.size())
            return false;
        std::memcpy(ram.data() + a, s, n);
        return true;
    };
    auto list = [](std::vector<std::pair<uint64_t, uint32_t>> regions) {
        return [regions, i = size_t(0)](uint64_t* a, uint32_t* n) mutable {
            if (i >= regions.size())
                return false;
            *a = regions[i].first;
            *n = regions[i++].second;
            return true;
        };
    };
    ScsiReply r = Run(&t, {0x28, 0, 0, 0, 0, 10, 0, 0, 2, 0});
    ScsiMoveResult m = ScsiMove(&t, r, 1024, list({{0x100, 300}, {0x1000, 724}}), guest);
    EXPECT_TRUE(m.good);
    EXPECT_EQ(m.moved, 1024u);
    EXPECT_EQ(ram[0x100], 10);
    EXPECT_EQ(ram[0x100 + 299], 10);
    EXPECT_EQ(ram[0x100 + 300], 0xEE);
    EXPECT_EQ(ram[0x1000 + 211], 10) << "block 10 ends inside the second region";
    EXPECT_EQ(ram[0x1000 + 212], 11);

    // A WRITE (10) of one block from guest memory reaches the image byte for
    // byte and nothing else.
    std::memset(ram.data() + 0x2000, 0x5A, 512);
    r = Run(&t, {0x2A, 0, 0, 0, 0, 20, 0, 0, 1, 0});
    m = ScsiMove(&t, r, 512, list({{0x2000, 512}}), guest);
    EXPECT_TRUE(m.good);
    std::vector<uint8_t> block(3 * 512);
    ASSERT_TRUE(ImageRead(image_.fd, block.data(), block.size(), 19 * 512));
    EXPECT_EQ(block[511], 19);
    EXPECT_EQ(block[512], 0x5A);
    EXPECT_EQ(block[1023], 0x5A);
    EXPECT_EQ(block[1024], 21);

    r = Run(&t, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0});
    m = ScsiMove(&t, r, 512, list({{0x3F00, 512}}), guest);
    EXPECT_FALSE(m.good);
    EXPECT_EQ(ScsiTakeSense(&t)[2], 0xB);
}

// An ISO behind the target answers the multimedia commands, READ TOC among
// them, with the optical drive's replies.
TEST_F(ScsiTargetTest, OpticalTargetAnswersTheMultimediaCommands)
{
    ScsiTarget t = Open(true, DISK_KIND_CDROM);
    const ScsiReply inquiry = Run(&t, {0x12, 0, 0, 0, 36, 0});
    ASSERT_TRUE(inquiry.good);
    EXPECT_EQ(inquiry.bytes[0], 0x05);
    const ScsiReply toc = Run(&t, {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0});
    ASSERT_TRUE(toc.good);
    EXPECT_EQ(toc.length, 12u);
    const ScsiReply read = Run(&t, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    EXPECT_TRUE(read.good && read.fromImage);
    EXPECT_EQ(read.length, 2048u);
}

} // namespace
