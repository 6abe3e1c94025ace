/*
 * Puts one IDE device behind the primary channel and drives it through port accesses. StartDisk
 * and StartCd set path_ and hand over to StartDevice, which clears the emulated state, attaches
 * the worker to record 0 and then starts the controller. From there a command written by Out
 * reaches the request handler, which runs the worker; the worker posts a bit in AsyncEvents, and
 * Complete turns that bit into IdeProcessCompletion. TearDown undoes this in reverse, with the
 * worker gone before its buffer and images.
 */
#include "storage/IdeMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciIde.h"
#include "Emulation/Storage/Ide.h"
#include "support/BufferHost.h"
#include "support/TestHost.h"
#include "Emulation/IoPortsState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

// The process id and test name keep images of parallel runs apart. A second image within one test
// needs its own tag, or O_TRUNC empties the first.
std::string IdeMachine::NewImage(const std::string& tag, uint64_t bytes)
{
    const std::string path = ::testing::TempDir() + "ide-" + std::to_string(getpid()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + tag + ".img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(bytes)), 0);
    close(fd);
    images_.push_back(path);
    return path;
}

// Numbers in written must be below sectors, since pwrite past the end would lengthen the image. A
// failed ASSERT leaves just this function, with no device started.
void IdeMachine::StartDisk(uint64_t sectors, const std::vector<uint64_t>& written, bool readOnly)
{
    path_ = NewImage("", sectors * IDE_SECTOR);
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (uint64_t s : written) {
        std::vector<uint8_t> bytes(IDE_SECTOR);
        // Pattern is cut to a byte, so it repeats every 256 sectors: sectors 160 and 2208 both
        // begin with 97.
        for (uint32_t i = 0; i < IDE_SECTOR; i++)
            bytes[i] = Pattern(s, i);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(s * IDE_SECTOR)), ssize_t(IDE_SECTOR));
    }
    close(fd);
    StartDevice(Host::DISK_KIND_HARD_DISK, readOnly);
}

// The path is not added to images_, so TearDown removes the file only if NewImage made it.
void IdeMachine::StartCd(const std::string& path)
{
    path_ = path;
    StartDevice(Host::DISK_KIND_CDROM, true);
}

void IdeMachine::StartDevice(Host::DiskKind kind, bool readOnly)
{
    VirtTimeInit();
    g_IoPortTable = {};
    IoPortTableReset();
    DevIrqLinesReset();
    // This has to precede AttachIde, which is given record 0: clearing later would wipe what was
    // set up there.
    std::memset(&Record(0), 0, 4 * IDE_RECORD_SIZE);
    const uint32_t present = 1;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_IDE_DEVICES, &present, sizeof present);

    Host::GuestMemoryAccess memory;
    // The host's own way into guest RAM, as the program gives it to the
    // worker; its reach stops at the end of guest RAM.
    memory.read = [this](uint64_t phys, void* dst, uint32_t length) {
        return PhyMemFixture::worker_->GuestRead(phys, dst, length);
    };
    memory.write = [this](uint64_t phys, const void* src, uint32_t length) {
        return PhyMemFixture::worker_->GuestWrite(phys, src, length);
    };
    // The atomic OR keeps event bits that are already posted.
    worker_ = std::make_unique<Host::DiskWorker>(memory, [this](uint64_t bits) {
        __atomic_fetch_or(&AsyncEvents(), bits, __ATOMIC_SEQ_CST);
    });
    Host::DiskImage image;
    std::string error;
    ASSERT_TRUE(Host::OpenDiskImage(path_, readOnly, &image, &error)) << error;
    // Monitor and worker share these bytes through raw pointers, so the vector must not be resized
    // while the worker is attached.
    dataBuffer_.assign(IDE_DATA_WINDOW, 0);
    TestHost::ProvideBuffer(IDE_REQUEST_MEMORY, 0, dataBuffer_.data(), IDE_DATA_WINDOW);
    worker_->AttachIde(0, kind, &Record(0), dataBuffer_.data(), IDE_DATA_WINDOW, image);

    AsyncDevTable& table = TestHost::AsyncDevs();
    g_PerfCounters.pAdevActivate[0] = nullptr;
    table.uCount = 1;
    table.Entries[0] = {};
    table.Entries[0].uType = ASYNC_DEV_TYPE_IDE;
    table.Entries[0].uInstance = 0;
    // Setting a null handler is how the current one is fetched; the new handler captures it and
    // forwards whatever is not an activation.
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this, previous](uint32_t vcpu, uint32_t reason) {
        AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand == APP_CMD_API_ACTIVATE3) {
            uint32_t index;
            std::memcpy(&index, m.Data + APP_DATA_ACTIVATE_INDEX, sizeof index);
            AsyncDevEntry& e = TestHost::AsyncDevs().Entries[index];
            worker_->Activate(e.uInstance);
            // The flag drops only after Activate returns, and the mask leaves the entry's other
            // flags alone.
            __atomic_fetch_and(&e.uFlags, ~ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
            return;
        }
        if (previous)
            previous(vcpu, reason);
    });
    // The payload starts with the device number. True marks the two calls answered here, false the
    // rest.
    SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
        uint32_t n;
        std::memcpy(&n, payload, sizeof n);
        if (api == API_WAIT_RESULT_IDE) {
            worker_->WaitIdle(n);
            return true;
        }
        if (api == API_CD_DISK_CHECK) {
            mediaChecks_++;
            const uint32_t state = worker_->OpticalMediaState(n);
            std::memcpy(payload + 16, &state, sizeof state);
            return true;
        }
        return false;
    });

    PciIdeInit();
    IdeInit();
    ASSERT_NE(PciFindDevice(PciBdf(0, 0x1F, 1)), nullptr);
    PlaceFunction();
}

void IdeMachine::PlaceFunction()
{
    PCIDevice_t* dev = PciFindDevice(PciBdf(0, 0x1F, 1));
    // Bit 0 marks an I/O BAR, so 0xC001 places the block at 0xC000. Offset 16 past BAR 0 is BAR 4,
    // and 0x4 in the command enables bus mastering.
    const uint32_t bar = kBusMaster | 1, command = PCI_COMMAND_IO | 0x4;
    pci_config_write(dev, PCI_BAR0 + 16, &bar, 4);
    pci_config_write(dev, PCI_COMMAND, &command, 2);
}

void IdeMachine::TearDown()
{
    // The worker is null when the setup failed before creating it.
    if (worker_)
        worker_->Stop();
    worker_.reset();
    TestHost::ProvideBuffer(IDE_REQUEST_MEMORY, 0, nullptr, 0);
    DevIrqLinesReset();
    for (const std::string& path : images_)
        unlink(path.c_str());
    GuestMachine::TearDown();
}

// Reads the file through its own descriptor, so a test sees what reached the image and not what is
// still in the data buffer.
std::vector<uint8_t> IdeMachine::ImageSector(uint64_t sector)
{
    std::vector<uint8_t> bytes(IDE_SECTOR);
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), off_t(sector * IDE_SECTOR)), ssize_t(IDE_SECTOR));
    close(fd);
    return bytes;
}

IdeRequest& IdeMachine::Record(uint32_t n)
{
    return reinterpret_cast<IdeRequest*>(g_MonBufPtrs.pAsync)[n];
}

void IdeMachine::Complete()
{
    // Only the low four bits concern IDE here; device 0 posts bit 0.
    if (AsyncEvents() & 0xF)
        IdeProcessCompletion();
}

uint32_t IdeMachine::In(uint16_t port, uint32_t size)
{
    // Starting from zero leaves the upper bytes clear on narrow reads: all ones from a 2-byte read
    // is 0xFFFF.
    uint32_t value = 0;
    IoPortRead(port, size, &value, 1);
    return value;
}

uint8_t IdeMachine::In8(uint16_t port) { return uint8_t(In(port, 1)); }

void IdeMachine::Out(uint16_t port, uint32_t size, uint32_t value)
{
    IoPortWrite(port, size, &value, 1);
    // A test that needs to see the device still busy calls IoPortWrite itself, which skips this
    // step.
    Complete();
}

void IdeMachine::RandomAccesses(uint32_t seed, uint32_t steps, bool packets)
{
    constexpr uint16_t kData = 0x1F0, kCount = 0x1F2, kCommand = 0x1F7, kControl = 0x3F6;
    constexpr uint16_t kBmCommand = kBusMaster, kBmStatus = kBmCommand + 2, kBmTable = kBmCommand + 4;
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const uint16_t ports[] = {kData,    0x1F1,     kCount,   0x1F3,  0x1F4,      0x1F5,     0x1F6,
                              kCommand, kControl,  0x170,    0x177,  0x376,      kBmCommand, kBmStatus,
                              kBmTable, uint16_t(kBmCommand + 8), uint16_t(kBmCommand + 10), uint16_t(kBmCommand + 15)};
    const uint8_t commands[] = {0x20, 0x21, 0x24, 0x25, 0x29, 0x30, 0x34, 0x35, 0x39, 0x40, 0x42, 0x90,
                                0x91, 0xA0, 0xA1, 0xC4, 0xC5, 0xC6, 0xC8, 0xCA, 0xE0, 0xE5, 0xE7, 0xEC,
                                0xEF, 0xF0, 0x08, 0x10, 0x70, 0xDA, 0x55};
    const uint8_t opcodes[] = {0x00, 0x03, 0x12, 0x1A, 0x1B, 0x1E, 0x25, 0x28, 0x2A, 0x2B, 0x43, 0x46,
                               0x4A, 0x51, 0x55, 0x5A, 0xA8, 0xBD, 0xBE, 0x04, 0xA3, 0xFF};
    const uint32_t sizes[] = {1, 2, 4};
    // Holds the largest access, 1200 items of 4 bytes.
    std::vector<uint8_t> buffer(4 * 1200);
    for (uint32_t step = 0; step < steps; step++) {
        // About one step in 64 rewrites a PRD entry: address in the low half, byte count from bit
        // 32, end mark in bit 63 for one in four. Tables end at 0x110000 and data starts at
        // 0x200000, so transfers do not overwrite tables.
        if (pick(64) == 0) {
            const uint64_t table = 0x100000 + 8ull * pick(8192);
            Poke<uint64_t>(table, (0x200000 + pick(0x200000)) | uint64_t(pick(0x10000)) << 32 |
                                      uint64_t(pick(4) == 0 ? 0x80 : 0) << 56);
        }
        const uint16_t port = ports[pick(sizeof ports / sizeof ports[0])];
        uint32_t size = sizes[pick(3)];
        uint32_t value = rng();
        if (port == kCommand)
            value = commands[pick(sizeof commands)];
        else if (port == kBmTable)
            value = 0x100000 + 8 * pick(8192);
        else if (port == kCount && pick(2))
            value = pick(4);
        else if (port == kControl)
            value &= 0x86 | (pick(16) == 0 ? 0x04 : 0);
        // Only the data port gets repeated accesses; 1200 words are 2400 bytes, enough to cross
        // several sector ends in one call.
        uint64_t count = port == kData ? 1 + pick(1200) : 1;
        for (uint32_t i = 0; i < count * size; i++)
            buffer[i] = uint8_t(rng());
        const bool read = pick(2);
        if (packets && port == kData && !read && pick(2)) {
            // A packet: a known opcode, small LBAs and counts.
            size = 2;
            count = 6;
            buffer[0] = opcodes[pick(sizeof opcodes)];
            // In a READ(10) packet bytes 2 to 5 are the LBA, high byte first. Byte 5 stays random,
            // giving 0 to 255, and byte 8 gives a length of 0 to 3.
            buffer[2] = buffer[3] = buffer[4] = 0;
            buffer[7] = 0;
            buffer[8] = uint8_t(pick(4));
        }
        // A single write sends value, so the choices made above reach the port; longer writes send
        // the buffer.
        if (read)
            IoPortRead(port, size, buffer.data(), count);
        else
            IoPortWrite(port, size, count == 1 ? static_cast<void*>(&value) : buffer.data(), count);
        Complete();
        // An offset may equal the window size, meaning just past the last byte, but never exceed
        // it.
        ASSERT_LE(Record(0).uPioOffset, IDE_DATA_WINDOW) << step;
        ASSERT_LE(Record(0).uPacketOffset, IDE_DATA_WINDOW) << step;
    }
}
