// The host's disk worker on its own thread: images that cannot serve are
// refused at start with one line, requests run in the order the monitor
// activates them and post their device's event bit, a write to a read-only
// image and a transfer past the end come back as ATA errors, and every
// write is in the file after FLUSH CACHE and after the stop. An outcome
// keeps BSY: the monitor's completion ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DiskWorker.h"
#include "Emulation/Storage/IdeState.h"

using namespace Host;

namespace {

constexpr uint32_t kSector = Mon::IDE_SECTOR;
constexpr uint8_t kDone = Mon::IDE_STATUS_BSY | Mon::IDE_STATUS_READY;
constexpr uint8_t kFailed = kDone | Mon::IDE_STATUS_ERR;

class DiskWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = ::testing::TempDir() + "disk-worker-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
        MakeImage(path_, 64 * kSector);
        record_ = std::make_unique<Mon::IdeRequest>();
        std::memset(record_.get(), 0, sizeof *record_);
        data_.assign(Mon::IDE_DATA_WINDOW, 0);
    }

    void TearDown() override
    {
        worker_.reset();
        unlink(path_.c_str());
    }

    static void MakeImage(const std::string& path, off_t bytes)
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, bytes), 0);
        close(fd);
    }

    void Start(bool readOnly)
    {
        DiskImage image;
        std::string error;
        ASSERT_TRUE(OpenDiskImage(path_, readOnly, &image, &error)) << error;
        GuestMemoryAccess memory;
        memory.read = [this](uint64_t phys, void* dst, uint32_t length) {
            if (phys + length > guest_.size())
                return false;
            std::memcpy(dst, guest_.data() + phys, length);
            return true;
        };
        memory.write = [this](uint64_t phys, const void* src, uint32_t length) {
            if (phys + length > guest_.size())
                return false;
            std::memcpy(guest_.data() + phys, src, length);
            return true;
        };
        worker_ = std::make_unique<DiskWorker>(memory, [this](uint64_t bits) { posted_ |= bits; });
        worker_->AttachIde(2, DISK_KIND_HARD_DISK, record_.get(), data_.data(), uint32_t(data_.size()), image);
        worker_->Start();
    }

    // Hands the record's request over as the monitor would and waits.
    void Run(uint32_t operation, uint64_t lba, uint32_t bytes, uint32_t prd = 0)
    {
        record_->uOperation = operation;
        record_->uStartLba = lba;
        record_->uByteCount = bytes;
        record_->uPrdTable = prd;
        record_->uStatus = Mon::IDE_STATUS_BUSY;
        posted_ = 0;
        worker_->Activate(2);
        worker_->WaitIdle(2);
    }

    std::vector<uint8_t> FileBytes(uint64_t offset, uint32_t length)
    {
        std::vector<uint8_t> bytes(length);
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, bytes.data(), length, off_t(offset)), ssize_t(length));
        close(fd);
        return bytes;
    }

    std::string path_;
    std::unique_ptr<Mon::IdeRequest> record_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> guest_ = std::vector<uint8_t>(0x20000, 0);
    std::atomic<uint64_t> posted_{0};
    std::unique_ptr<DiskWorker> worker_;
};

TEST_F(DiskWorkerTest, ImagesThatCannotServeAreRefusedAtStart)
{
    const std::string dir = ::testing::TempDir();
    const std::string empty = path_ + ".empty";
    MakeImage(empty, 0);
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {path_ + ".missing", "cannot open the image"},
        {dir, "cannot open the image"},
        {empty, "not a file of at least one sector"},
    };
    for (const Case& c : cases) {
        DiskImage image;
        std::string error;
        EXPECT_FALSE(OpenDiskImage(c.path, false, &image, &error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(image.fd, -1);
    }
    unlink(empty.c_str());
}

TEST_F(DiskWorkerTest, AttachingADiskDescribesIt)
{
    Start(false);
    EXPECT_EQ(record_->uDeviceType, uint32_t(Mon::IDE_TYPE_DISK));
    EXPECT_EQ(record_->uTotalSectors, 64u);
    EXPECT_EQ(record_->uHeads, 16u);
    EXPECT_EQ(record_->uSectorsPerTrack, 63u);
    EXPECT_EQ(record_->uCylinders, 1u);
    EXPECT_EQ(std::string(record_->Model, 8), "monhost ");
}

TEST_F(DiskWorkerTest, RequestsMoveDataAndReportTheirOutcome)
{
    Start(false);
    for (uint32_t i = 0; i < 2 * kSector; i++)
        data_[i] = uint8_t(i * 13 + 5);
    Run(Mon::IDE_OP_WRITE, 3, 2 * kSector);
    EXPECT_EQ(posted_.load(), 1u << 2);
    EXPECT_EQ(record_->uStatus, kDone);
    EXPECT_EQ(FileBytes(3 * kSector, 2 * kSector), std::vector<uint8_t>(data_.begin(), data_.begin() + 2 * kSector));

    // A DMA read through a two-entry table lands in guest memory.
    Mon::IdePrdEntry table[2] = {{0x1000, 100, 0, 0}, {0x3000, 924, 0, Mon::IDE_PRD_END}};
    std::memcpy(guest_.data() + 0x800, table, sizeof table);
    Run(Mon::IDE_OP_READ, 3, 2 * kSector, 0x800);
    EXPECT_EQ(std::vector<uint8_t>(guest_.begin() + 0x1000, guest_.begin() + 0x1000 + 100),
              std::vector<uint8_t>(data_.begin(), data_.begin() + 100));
    EXPECT_EQ(std::vector<uint8_t>(guest_.begin() + 0x3000, guest_.begin() + 0x3000 + 924),
              std::vector<uint8_t>(data_.begin() + 100, data_.begin() + 1024));

    struct Case {
        const char* what;
        uint32_t operation;
        uint64_t lba;
        uint32_t bytes;
        uint32_t prd;
        uint8_t error;
    } cases[] = {
        {"read past the end", Mon::IDE_OP_READ, 63, 2 * kSector, 0, Mon::IDE_ERROR_IDNF},
        {"start past the end", Mon::IDE_OP_WRITE, 1ull << 40, kSector, 0, Mon::IDE_ERROR_IDNF},
        {"more than the data buffer", Mon::IDE_OP_READ, 0, 64 * kSector, 0, Mon::IDE_ERROR_ABRT},
        {"table outside guest memory", Mon::IDE_OP_READ, 0, kSector, 0x40000, Mon::IDE_ERROR_ABRT},
    };
    data_.resize(32 * kSector);
    worker_.reset();
    Start(false);
    for (const Case& c : cases) {
        Run(c.operation, c.lba, c.bytes, c.prd);
        EXPECT_EQ(posted_.load(), 1u << 2) << c.what;
        EXPECT_EQ(record_->uStatus, kFailed) << c.what;
        EXPECT_EQ(record_->uError, c.error) << c.what;
    }
}

TEST_F(DiskWorkerTest, AReadOnlyImageRefusesWrites)
{
    Start(true);
    Run(Mon::IDE_OP_WRITE, 0, kSector);
    EXPECT_EQ(record_->uStatus, kFailed);
    EXPECT_EQ(record_->uError, Mon::IDE_ERROR_ABRT);
    Run(Mon::IDE_OP_READ, 0, kSector);
    EXPECT_EQ(record_->uStatus, kDone);
}

TEST_F(DiskWorkerTest, FlushAndStopLeaveTheWritesInTheFile)
{
    Start(false);
    std::memset(data_.data(), 0x5A, kSector);
    Run(Mon::IDE_OP_WRITE, 1, kSector);
    Run(Mon::IDE_OP_FLUSH, 0, 0);
    EXPECT_EQ(record_->uStatus, kDone);
    EXPECT_EQ(FileBytes(kSector, kSector), std::vector<uint8_t>(kSector, 0x5A));
    std::memset(data_.data(), 0xA5, kSector);
    Run(Mon::IDE_OP_WRITE, 2, kSector);
    worker_->Stop();
    EXPECT_EQ(FileBytes(2 * kSector, kSector), std::vector<uint8_t>(kSector, 0xA5));
}

} // namespace
