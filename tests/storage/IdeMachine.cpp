#include "storage/IdeMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include "Core/AppCall.h"
#include "Core/CheckAsync.h"
#include "Core/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/VirtTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciIde.h"
#include "Emulation/Storage/Ide.h"
#include "support/BufferHost.h"
#include "support/TestHost.h"

using namespace Mon;

void IdeMachine::StartDisk(uint64_t sectors, const std::vector<uint64_t>& written, bool readOnly)
{
    path_ = ::testing::TempDir() + "ide-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(sectors * IDE_SECTOR)), 0);
    for (uint64_t s : written) {
        std::vector<uint8_t> bytes(IDE_SECTOR);
        for (uint32_t i = 0; i < IDE_SECTOR; i++)
            bytes[i] = Pattern(s, i);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(s * IDE_SECTOR)), ssize_t(IDE_SECTOR));
    }
    close(fd);

    VirtTimeInit();
    MonState.Emulate.IoPorts = {};
    IoPortTableReset();
    DevIrqLinesReset();
    std::memset(&Record(0), 0, 4 * IDE_RECORD_SIZE);
    const uint32_t present = 1;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_IDE_DEVICES, &present, sizeof present);

    Host::GuestMemoryAccess memory;
    // The worker's reach stops at the end of guest RAM.
    memory.read = [this](uint64_t phys, void* dst, uint32_t length) {
        if (phys >= kGuestRam || length > kGuestRam - phys)
            return false;
        auto bytes = Peek(phys, length);
        std::memcpy(dst, bytes.data(), length);
        return true;
    };
    memory.write = [this](uint64_t phys, const void* src, uint32_t length) {
        if (phys >= kGuestRam || length > kGuestRam - phys)
            return false;
        Poke(phys, src, length);
        return true;
    };
    worker_ = std::make_unique<Host::DiskWorker>(memory, [this](uint64_t bits) {
        __atomic_fetch_or(&AsyncEvents(), bits, __ATOMIC_SEQ_CST);
    });
    Host::DiskImage image;
    std::string error;
    ASSERT_TRUE(Host::OpenDiskImage(path_, readOnly, &image, &error)) << error;
    dataBuffer_.assign(IDE_DATA_WINDOW, 0);
    TestHost::ProvideBuffer(IDE_REQUEST_MEMORY, 0, dataBuffer_.data(), IDE_DATA_WINDOW);
    worker_->AttachIde(0, Host::DISK_KIND_HARD_DISK, &Record(0), dataBuffer_.data(), IDE_DATA_WINDOW, image);

    AsyncDevTable& table = TestHost::AsyncDevs();
    g_PerfCounters.pAdevActivate[0] = nullptr;
    table.uCount = 1;
    table.Entries[0] = {};
    table.Entries[0].uType = ASYNC_DEV_TYPE_IDE;
    table.Entries[0].uInstance = 0;
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this, previous](uint32_t vcpu, uint32_t reason) {
        AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand == APP_CMD_API_ACTIVATE3) {
            uint32_t index;
            std::memcpy(&index, m.Data + APP_DATA_ACTIVATE_INDEX, sizeof index);
            AsyncDevEntry& e = TestHost::AsyncDevs().Entries[index];
            worker_->Activate(e.uInstance);
            __atomic_fetch_and(&e.uFlags, ~ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
            return;
        }
        if (previous)
            previous(vcpu, reason);
    });
    SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
        if (api != API_WAIT_RESULT_IDE)
            return false;
        uint32_t n;
        std::memcpy(&n, payload, sizeof n);
        worker_->WaitIdle(n);
        return true;
    });

    PciIdeInit();
    IdeInit();
    PCIDevice_t* dev = PciFindDevice(PciBdf(0, 0x1F, 1));
    ASSERT_NE(dev, nullptr);
    const uint32_t bar = kBusMaster | 1, command = PCI_COMMAND_IO | 0x4;
    pci_config_write(dev, PCI_BAR0 + 16, &bar, 4);
    pci_config_write(dev, PCI_COMMAND, &command, 2);
}

void IdeMachine::TearDown()
{
    if (worker_)
        worker_->Stop();
    worker_.reset();
    TestHost::ProvideBuffer(IDE_REQUEST_MEMORY, 0, nullptr, 0);
    DevIrqLinesReset();
    if (!path_.empty())
        unlink(path_.c_str());
    GuestMachine::TearDown();
}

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
    if (AsyncEvents() & 0xF)
        IdeProcessCompletion();
}

uint32_t IdeMachine::In(uint16_t port, uint32_t size)
{
    uint32_t value = 0;
    IoPortRead(port, size, &value, 1);
    return value;
}

uint8_t IdeMachine::In8(uint16_t port) { return uint8_t(In(port, 1)); }

void IdeMachine::Out(uint16_t port, uint32_t size, uint32_t value)
{
    IoPortWrite(port, size, &value, 1);
    Complete();
}
