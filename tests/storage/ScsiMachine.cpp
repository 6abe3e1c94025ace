#include "storage/ScsiMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/MonitorOpen.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "support/BufferHost.h"
#include "support/TestHost.h"
#include "support/TestLapic.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

void ScsiMachine::SetUp()
{
    GuestMachine::SetUp();
    DpcInitQueues();
    VirtTimeInit();
    MonState.SmpData.uVcpuCount = 1;
    MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
    TestLapic::Clear();
    // The board starts with an empty MMIO table: the APIC claims its page after.
    PciBoardStart(board_);
    APICInit();
}

void ScsiMachine::TearDown()
{
    if (PciFindDevice(kBdf))
        PciConfigWrite(kBdf, PCI_COMMAND, 0, 2);
    if (disks_)
        disks_->Stop();
    disks_.reset();
    PciBoardStop();
    TestLapic::Clear();
    TestHost::ProvideBuffer(LSI_SCSI_IOC_MEMORY, 0, nullptr, 0);
    for (uint32_t t = 0; t < LSI_TARGETS; t++)
        TestHost::ProvideBuffer(LSI_SCSI_DEV_MEMORY, t, nullptr, 0);
    MonState.System.Vcpu[VCPU] = {};
    for (const std::string& path : images_)
        unlink(path.c_str());
    GuestMachine::TearDown();
}

void ScsiMachine::Start(bool lsi, const std::vector<Drive>& drives)
{
    const u32 type = lsi ? 1 : 0;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_SCSI_TYPE, &type, sizeof type);
    u8* async = static_cast<u8*>(g_MonBufPtrs.pAsync);
    std::memset(async + LSI_SHARED_OFFSET, 0, LSI_SH_END);
    std::memset(async + BUSLOGIC_SHARED_OFFSET, 0, BL_SH_END);

    Host::GuestMemoryAccess memory;
    memory.read = [](uint64_t phys, void* dst, uint32_t length) {
        if (!PhyMemIsGuestRam(phys, length))
            return false;
        PhyMemRead(phys, length, dst);
        return true;
    };
    memory.write = [](uint64_t phys, const void* src, uint32_t length) {
        if (!PhyMemIsGuestRam(phys, length))
            return false;
        PhyMemWrite(phys, length, src);
        return true;
    };
    disks_ = std::make_unique<Host::DiskWorker>(memory, [this](uint64_t bits) {
        __atomic_fetch_or(&AsyncEvents(), bits, __ATOMIC_SEQ_CST);
    });
    uint32_t present = 0;
    for (uint32_t t = 0; t < drives.size(); t++) {
        const Drive& d = drives[t];
        if (!d.sectors && d.iso.empty())
            continue;
        std::string path = d.iso;
        if (path.empty()) {
            const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
            path = ::testing::TempDir() + "scsi-" + std::to_string(getpid()) + "-" + (test ? test->name() : "run") +
                   std::to_string(t) + ".img";
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            for (uint64_t s = 0; s < d.sectors; s++)
                ASSERT_EQ(pwrite(fd, Expected(s).data(), 512, off_t(s * 512)), 512);
            close(fd);
            images_.push_back(path);
        }
        Host::DiskImage image;
        std::string error;
        ASSERT_TRUE(Host::OpenDiskImage(path, d.readOnly || !d.iso.empty(), &image, &error)) << error;
        disks_->AttachScsi(t, d.iso.empty() ? Host::DISK_KIND_HARD_DISK : Host::DISK_KIND_CDROM, image);
        present |= 1u << t;
    }
    AsyncDevTable& table = TestHost::AsyncDevs();
    g_PerfCounters.pAdevActivate[0] = nullptr;
    table.uCount = 0;
    if (lsi) {
        fifos_.assign(sizeof(LsiIocFifos), 0);
        TestHost::ProvideBuffer(LSI_SCSI_IOC_MEMORY, 0, fifos_.data(), uint32_t(fifos_.size()));
        rings_.assign(LSI_TARGETS, {});
        LsiTargetRings* rings[LSI_TARGETS] = {};
        for (uint32_t t = 0; t < LSI_TARGETS; t++) {
            if (!(present >> t & 1) && t != LSI_HOST_TARGET)
                continue;
            rings_[t].assign(sizeof(LsiTargetRings), 0);
            rings[t] = reinterpret_cast<LsiTargetRings*>(rings_[t].data());
            TestHost::ProvideBuffer(LSI_SCSI_DEV_MEMORY, t, rings[t], sizeof(LsiTargetRings));
        }
        for (uint32_t t = 0; t < LSI_TARGETS; t++) {
            AsyncDevEntry& e = table.Entries[table.uCount++];
            e = {};
            e.uType = ASYNC_DEV_TYPE_SCSI_DEV;
            e.uInstance = uint16_t(t);
        }
        disks_->DescribeLsi(async);
        disks_->AttachLsiBuffers(reinterpret_cast<LsiIocFifos*>(fifos_.data()), rings);
    } else {
        AsyncDevEntry& e = table.Entries[table.uCount++];
        e = {};
        e.uType = ASYNC_DEV_TYPE_SCSI;
        disks_->AttachBusLogic(async);
    }
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this, previous](uint32_t vcpu, uint32_t reason) {
        AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand == APP_CMD_API_ACTIVATE3) {
            uint32_t index;
            std::memcpy(&index, m.Data + APP_DATA_ACTIVATE_INDEX, sizeof index);
            AsyncDevEntry& e = TestHost::AsyncDevs().Entries[index];
            disks_->Activate(Host::DiskWorker::kScsiUnit);
            __atomic_fetch_and(&e.uFlags, ~ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
            return;
        }
        if (previous)
            previous(vcpu, reason);
    });
    SetApiHook([this](uint32_t, uint32_t api, uint8_t*) {
        if (api != API_SCSI_SYNCH_REQUEST)
            return false;
        syncRequests_++;
        disks_->ScsiSync();
        return true;
    });
    if (lsi)
        LsiInit();
    else
        BusLogicInit();
    ASSERT_NE(PciFindDevice(kBdf), nullptr);
    PciConfigWrite(kBdf, PCI_BAR0, kIoBase | 1);
    if (lsi) {
        PciConfigWrite(kBdf, PCI_BAR0 + 4, uint32_t(kMemBase));
        PciConfigWrite(kBdf, PCI_BAR0 + 8, 0);
    }
    PciConfigWrite(kBdf, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
}

std::vector<uint8_t> ScsiMachine::Expected(uint64_t sector)
{
    std::vector<uint8_t> bytes(512);
    for (uint32_t i = 0; i < 512; i++)
        bytes[i] = Pattern(sector, i);
    return bytes;
}

std::vector<uint8_t> ScsiMachine::ImageSector(uint32_t target, uint64_t sector)
{
    std::vector<uint8_t> bytes(512);
    int fd = open(images_.at(target).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), 512, off_t(sector * 512)), 512);
    close(fd);
    return bytes;
}

void ScsiMachine::Out(uint32_t offset, uint32_t value, uint32_t size)
{
    PortOut(uint16_t(kIoBase + offset), value, size);
    Dispatch();
}

void ScsiMachine::Dispatch()
{
    uint64_t& events = AsyncEvents();
    constexpr uint64_t mine = ASYNC_EVENT_LSI | ASYNC_EVENT_BUSLOGIC;
    for (uint32_t pass = 0; pass < 16; pass++) {
        const uint64_t bits = __atomic_fetch_and(&events, ~mine, __ATOMIC_SEQ_CST);
        if (!(bits & mine))
            return;
        if (bits & ASYNC_EVENT_LSI)
            LsiProcessCompletions();
        if (bits & ASYNC_EVENT_BUSLOGIC)
            BusLogicProcessCompletions();
    }
}

bool ScsiMachine::IntxAsserted() const
{
    const DevIrqInfo& irq = g_LsiIoc.pPci ? g_LsiIoc.irq : g_BusLogic.Int;
    return (g_IoApicState.uiActiveIRQ[irq.ApicInt] & irq.ApicMask) != 0;
}
