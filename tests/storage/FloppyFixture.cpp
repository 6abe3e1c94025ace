/*
 * Runs the emulated floppy controller against a host side that the test controls. Setup fills the
 * images, hooks the media check and the activation request, then starts the PIC, DMA and floppy
 * devices. A test programs DMA and sends command bytes through the ports; the resulting activation
 * is served at once, or counted until released, by the in-memory double or a real disk worker.
 * Completion is posted in the event word, and the guest side sees it once the test dispatches
 * events. Teardown undoes the hooks and clears the shared global state.
 */
#include "storage/FloppyFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "Emulation/Mainboard/DmaRow.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/HostRet.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/Dma.h"
#include "Emulation/Mainboard/Pic.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

void FloppyFixture::SetUp()
{
    GuestMachine::SetUp();
    for (auto& image : image_) {
        image.resize(kImageBytes);
        // Sector n starts with the low byte of 7n: at i = 512 the sum is 7 + 512 = 519, stored as
        // 7. Neighbouring sectors therefore differ, so a transfer from the wrong one shows, but
        // sectors 256 apart are identical.
        for (uint32_t i = 0; i < kImageBytes; i++)
            image[i] = (uint8_t)(i / 512 * 7 + i);
    }
    AsyncDevTable& table = TestHost::AsyncDevs();
    table.uCount = 1;
    table.Entries[0] = {};
    table.Entries[0].uType = ASYNC_DEV_TYPE_FLOPPY;
    SetApiHook([this](uint32_t, uint32_t api, uint8_t*) {
        if (api != API_FDC_DISK_CHECK)
            return false;
        mediaChecks_++;
        // Bit 0 of the digital output register picks the drive whose state is answered. With a
        // worker attached, mediaState_ is not consulted.
        if (worker_)
            worker_->RefreshFloppy();
        else
            FdcRequest()->uMediaState = mediaState_[Fdc().DOR & 1];
        return true;
    });
    // The handler reads previous_ when it is called, after this assignment, so other requests
    // still reach the handler that was installed before.
    previous_ = TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
        if (reason == HOST_RET_SERVICE && TestHost::Exchange(vcpu).uCommand == APP_CMD_API_ACTIVATE3) {
            OnActivate();
            TestHost::AsyncDevs().Entries[0].uFlags = 0;
            return;
        }
        if (previous_)
            previous_(vcpu, reason);
    });
    IoPortTableReset();
    DevIrqLinesReset();
    DeviceStart(PIC_ROW);
    DeviceStart(DMA_ROW);
    StartFloppy({});
}

void FloppyFixture::TearDown()
{
    // The worker's callbacks capture this fixture, so it is stopped and destroyed before the state
    // they use goes away.
    if (worker_)
        worker_->Stop();
    worker_.reset();
    if (!imagePath_.empty())
        unlink(imagePath_.c_str());
    TestHost::SetRequestHandler(previous_);
    IoPortTableReset();
    DevIrqLinesReset();
    g_FdcState = {};
    g_DmaState = {};
    g_PicState = {};
    TestHost::AsyncDevs().uCount = 0;
    GuestMachine::TearDown();
}

void FloppyFixture::StartFloppy(const Drives& drives)
{
    auto put = [](uint32_t offset, uint32_t value) {
        std::memcpy(MonState.DeviceConfig.Bytes + offset, &value, sizeof value);
    };
    put(DEVCFG_FLOPPY_A_TYPE, drives.typeA);
    put(DEVCFG_FLOPPY_A_IMAGE, drives.imageA);
    put(DEVCFG_FLOPPY_B_TYPE, drives.typeB);
    put(DEVCFG_FLOPPY_B_IMAGE, drives.imageB);
    // A nonzero count means the controller was already started in this test. Its ports, DMA
    // channel and interrupt are released first so that FdcInit can claim them again. Port 0x3F6 is
    // left out because on a PC it belongs to the IDE controller.
    if (Fdc().uNumOfSupFlpDiskType) {
        for (uint16_t port : {0x3F2, 0x3F3, 0x3F4, 0x3F5, 0x3F7}) {
            IoPortSetReadHandler(NULL_READ_HANDLER, port, nullptr);
            IoPortSetWriteHandler(NULL_WRITE_HANDLER, port, nullptr);
        }
        DmaUnregisterChannel(FDC_DMA_CHANNEL);
        DevIrqUnregister(&fdcInt);
    }
    FdcInit();
}

uint8_t FloppyFixture::In8(uint16_t port)
{
    uint8_t value = 0;
    IoPortRead(port, 1, &value, 1);
    return value;
}

void FloppyFixture::Out8(uint16_t port, uint8_t value) { IoPortWrite(port, 1, &value, 1); }

void FloppyFixture::Command(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes)
        Out8(0x3F5, b);
}

std::vector<uint8_t> FloppyFixture::Results()
{
    std::vector<uint8_t> out;
    // The size bound ends the loop even if reading the port fails to bring the pending count down.
    while (Fdc().cCmdResLen && out.size() < FDC_RESULT_BYTES)
        out.push_back(In8(0x3F5));
    return out;
}

void FloppyFixture::ProgramDma(uint32_t address, uint32_t count, uint8_t mode)
{
    // Masks channel 2 while it is reprogrammed. The next write resets the byte flip-flop, without
    // which the low and high bytes below could be taken in the wrong order.
    Out8(0x0A, 0x06);
    Out8(0x0C, 0);
    Out8(0x04, (uint8_t)address);
    Out8(0x04, (uint8_t)(address >> 8));
    Out8(0x81, (uint8_t)(address >> 16));
    // The controller counts transfers minus one. For address 0x12345 and count 512, the address
    // bytes are 0x45 and 0x23, the page 0x01, and the count 0x1FF goes out as 0xFF, 0x01.
    Out8(0x05, (uint8_t)(count - 1));
    Out8(0x05, (uint8_t)((count - 1) >> 8));
    Out8(0x0B, mode);
    // Unmasks channel 4, the cascade through which channels 0 to 3 reach the processor.
    Out8(0xD4, 0x00);
    Out8(0x0A, 0x02);
}

void FloppyFixture::ServeEvents()
{
    if (AsyncEvents() & ASYNC_EVENT_FDC)
        AsyncEventDispatch();
}

// The worker: a read or write of whole sectors between the image and guest
// memory, a format fills the track with the filler byte; seeks and READ ID
// only report. Every request ends with the media state and bit 7.
void FloppyFixture::OnActivate()
{
    activations_++;
    if (holdRequests_)
        held_++;
    else
        Serve();
}

void FloppyFixture::ReleaseHeld()
{
    for (; held_; held_--)
        Serve();
}

void FloppyFixture::Serve()
{
    if (worker_) {
        worker_->Activate(Host::DiskWorker::kFloppyUnit);
        return;
    }
    FdcRequestBlock& r = *FdcRequest();
    EXPECT_EQ(r.cBusy, 1);
    std::vector<uint8_t>& image = image_[r.uDrive & 1];
    uint32_t error = 0;
    // The mask drops the three modifier bits above the opcode: 0xE6 gives 0x06, a read, and 0xC5
    // gives 0x05, a write.
    const bool transfer = r.cCommand == FDC_CMD_FORMAT || (r.cCommand & 0x1F) == 0x05 || (r.cCommand & 0x1F) == 0x06;
    if (transfer) {
        // The sum is 64-bit so a large offset cannot wrap back into range. The last sector,
        // 1474048 + 512 = 1474560, just fits.
        const bool inRange = (uint64_t)r.uByteOffset + r.uByteCount <= image.size();
        if (failTransfers_ || !inRange) {
            error = 1;
        } else if (r.uOperation == FDC_OP_READ) {
            Poke(r.uAddress, image.data() + r.uByteOffset, r.uByteCount);
        } else if (writeProtected_) {
            // Refused: the monitor reports the protection it reads.
        } else if (r.cCommand == FDC_CMD_FORMAT) {
            std::memset(image.data() + r.uByteOffset, r.cFiller, r.uByteCount);
        } else {
            std::vector<uint8_t> data = Peek(r.uAddress, r.uByteCount);
            std::memcpy(image.data() + r.uByteOffset, data.data(), data.size());
        }
    }
    r.uError = error;
    r.bWriteProtected = writeProtected_;
    r.uMediaState = mediaState_[Fdc().DOR & 1];
    // Posted last, so the results are already in the block when the event bit becomes visible.
    __atomic_or_fetch(&AsyncEvents(), ASYNC_EVENT_FDC, __ATOMIC_SEQ_CST);
}

void FloppyFixture::UseHostWorker(bool readOnly)
{
    imagePath_ = ::testing::TempDir() + "fd-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
    int fd = open(imagePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, image_[0].data(), image_[0].size(), 0), ssize_t(image_[0].size()));
    close(fd);
    Host::GuestMemoryAccess memory;
    memory.read = [this](uint64_t phys, void* dst, uint32_t length) {
        const std::vector<uint8_t> bytes = Peek(phys, length);
        std::memcpy(dst, bytes.data(), length);
        return true;
    };
    memory.write = [this](uint64_t phys, const void* src, uint32_t length) {
        Poke(phys, src, length);
        return true;
    };
    // Once worker_ is set, activations and media checks go to it, and writes land in the file, not
    // in image_[0].
    worker_ = std::make_unique<Host::DiskWorker>(
        memory, [this](uint64_t bits) { __atomic_or_fetch(&AsyncEvents(), bits, __ATOMIC_SEQ_CST); });
    Host::DiskImage image;
    std::string error;
    ASSERT_TRUE(Host::OpenDiskImage(imagePath_, readOnly, &image, &error)) << error;
    worker_->AttachFloppy(FdcRequest(), image);
}

std::vector<uint8_t> FloppyFixture::ImageFile() const
{
    std::vector<uint8_t> bytes(kImageBytes);
    int fd = open(imagePath_.c_str(), O_RDONLY);
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
    return bytes;
}
