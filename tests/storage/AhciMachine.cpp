/*
 * Builds a guest machine with an AHCI controller on top of the general test machine and gives the
 * tests the steps a guest driver would take. Start creates disk images, attaches them to a disk
 * worker, routes the monitor's requests to that worker and places the controller on the PCI bus.
 * BringUp then programs a port, Command writes a command into guest memory, and SetReg writes
 * registers. The worker reports back through atomic event bits, which Dispatch takes and hands to
 * the controller code. TearDown stops the worker first, then removes the rest.
 */
#include "storage/AhciMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/MonitorOpen.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mmio.h"
#include "support/TestHost.h"
#include "support/TestLapic.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

void AhciMachine::SetUp()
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

void AhciMachine::TearDown()
{
    // The worker's callbacks reach guest memory and the event bits, so it has to stop before those
    // are taken down.
    if (disks_)
        disks_->Stop();
    disks_.reset();
    // The wake delay's timer is the test's record's.
    if (Hba().uWakePending)
        RTimerStop(&Hba().WakeTimer);
    MmioReleaseOwner(AHCI_OWNER);
    PciBoardStop();
    TestLapic::Clear();
    MonState.System.Vcpu[VCPU] = {};
    // The list names files that Start created. An ISO supplied by the caller is not on it and so
    // is not deleted.
    for (const std::string& path : images_)
        unlink(path.c_str());
    GuestMachine::TearDown();
}

void AhciMachine::Start(const std::vector<Drive>& drives, bool ncq, const char* settings)
{
    g_SystemFlags = {};
    if (*settings)
        SystemFlagsSet(settings, (u32)std::strlen(settings));
    const u32 on = 1, queuing = ncq ? 1 : 0;
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_AHCI_ENABLE2, &on, sizeof on);
    std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_AHCI_NCQ, &queuing, sizeof queuing);
    u8* async = static_cast<u8*>(g_MonBufPtrs.pAsync);
    // Registers and pending port bits from an earlier start would look like live state, so they
    // are zeroed before the worker and the controller use them.
    std::memset(async + AhciRegsOffset(0), 0, AhciDriveOffset(AHCI_HBAS, 0) - AhciRegsOffset(0));
    std::memset(async + AhciPendingPortsOffset(0), 0, 8);

    Host::GuestMemoryAccess memory;
    // The range is checked before it is touched, so a request that points outside guest RAM fails
    // with false and reads nothing.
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
    // The bits are added atomically because Dispatch takes them from the same word with an atomic
    // operation; a plain write could lose an event.
    disks_ = std::make_unique<Host::DiskWorker>(memory, [this](uint64_t bits) {
        __atomic_fetch_or(&AsyncEvents(), bits, __ATOMIC_SEQ_CST);
    });
    AsyncDevTable& table = TestHost::AsyncDevs();
    g_PerfCounters.pAdevActivate[0] = nullptr;
    table.uCount = 0;
    for (uint32_t p = 0; p < drives.size(); p++) {
        Host::DiskImage image;
        std::string error;
        const Drive& d = drives[p];
        // A drive with neither sectors nor an ISO leaves its port empty. The empty name holds the
        // port's place in images_, which ImageSector indexes by port.
        if (!d.sectors && d.iso.empty()) {
            images_.emplace_back();
            continue;
        }
        std::string path = d.iso;
        if (path.empty()) {
            const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
            // Process id, test name and port go into the file name, so test processes running side
            // by side do not share an image.
            path = ::testing::TempDir() + "ahci-" + std::to_string(getpid()) + "-" + (test ? test->name() : "run") +
                   std::to_string(p) + ".img";
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            // The extended file reads as zeros, and just the sectors listed in written get the
            // pattern that Expected rebuilds.
            ASSERT_EQ(ftruncate(fd, off_t(d.sectors * 512)), 0);
            for (uint64_t s : d.written) {
                std::vector<uint8_t> bytes(512);
                for (uint32_t i = 0; i < 512; i++)
                    bytes[i] = Pattern(s, i);
                ASSERT_EQ(pwrite(fd, bytes.data(), 512, off_t(s * 512)), 512);
            }
            close(fd);
            images_.push_back(path);
        }
        ASSERT_TRUE(Host::OpenDiskImage(path, !d.iso.empty(), &image, &error)) << error;
        disks_->AttachAhci(p, d.iso.empty() ? Host::DISK_KIND_HARD_DISK : Host::DISK_KIND_CDROM, async, image);
        // Entries are packed while ports may have gaps: drives on ports 0 and 2 take entries 0 and
        // 1. uInstance therefore carries the port number.
        AsyncDevEntry& e = table.Entries[table.uCount++];
        e = {};
        e.uType = ASYNC_DEV_TYPE_SATA;
        e.uInstance = uint16_t(p);
    }
    // The handler in place is returned when another is set, so it is fetched by setting none, then
    // called by the new one for commands it does not handle itself.
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([this, previous](uint32_t vcpu, uint32_t reason) {
        AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand == APP_CMD_API_ACTIVATE3) {
            uint32_t index;
            std::memcpy(&index, m.Data + APP_DATA_ACTIVATE_INDEX, sizeof index);
            // The message names a table index, not a port. The unit to activate comes from the
            // entry's uInstance, and the pending flag is cleared after the activation.
            AsyncDevEntry& e = TestHost::AsyncDevs().Entries[index];
            disks_->Activate(Host::DiskWorker::kAhciFirstUnit + e.uInstance);
            __atomic_fetch_and(&e.uFlags, ~ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
            return;
        }
        if (previous)
            previous(vcpu, reason);
    });
    // Returning false leaves other calls to their usual handling. The request is answered in
    // place, so it is copied out of the payload, handled and copied back; commands 0 to 2 are
    // counted for the tests.
    SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
        if (api != API_AHCI_SYNC_REQ)
            return false;
        AhciSyncRequest r;
        std::memcpy(&r, payload, sizeof r);
        if (r.uCommand < 3)
            syncRequests_[r.uCommand]++;
        disks_->AhciRequest(&r);
        std::memcpy(payload, &r, sizeof r);
        return true;
    });
    // The controller starts after the device table, the request handler and the hook are ready, so
    // whatever it asks for during init finds them in place.
    AhciInit();
    ASSERT_NE(PciFindDevice(kBdf), nullptr);
    PlaceFunction();
    ASSERT_EQ(Hba().ABAR_addr, uint32_t(kAbar));
}

void AhciMachine::PlaceFunction()
{
    // The address goes in before memory decoding is switched on. The command register is written
    // with 2 bytes because the status register fills the other half of that dword.
    PciConfigWrite(kBdf, PCI_BAR0 + 4 * AHCI_BAR, uint32_t(kAbar));
    PciConfigWrite(kBdf, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
}

std::vector<uint8_t> AhciMachine::Expected(uint64_t sector)
{
    std::vector<uint8_t> bytes(512);
    for (uint32_t i = 0; i < 512; i++)
        bytes[i] = Pattern(sector, i);
    return bytes;
}

std::vector<uint8_t> AhciMachine::ImageSector(uint32_t port, uint64_t sector)
{
    // Reads the file directly and not through the worker, so the test sees what really reached the
    // image.
    std::vector<uint8_t> bytes(512);
    int fd = open(images_.at(port).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), 512, off_t(sector * 512)), 512);
    close(fd);
    return bytes;
}

void AhciMachine::SetReg(uint32_t offset, uint32_t value, uint32_t size)
{
    // The write goes to a guest physical address, as a driver's would, and the events pending
    // afterwards are handled before returning.
    PhysWrite(kAbar + offset, value, size);
    Dispatch();
}

void AhciMachine::Dispatch()
{
    uint64_t& events = AsyncEvents();
    // Handling one event can raise another, so the loop runs until neither AHCI bit is set. Other
    // event bits stay in the word for their own handlers. The limit of 64 passes keeps events that
    // raise each other from hanging a test.
    for (uint32_t pass = 0; pass < 64; pass++) {
        const uint64_t bits = __atomic_fetch_and(&events, ~(ASYNC_EVENT_AHCI_PORTS | ASYNC_EVENT_AHCI_COMPLETIONS),
                                                 __ATOMIC_SEQ_CST);
        if (!(bits & (ASYNC_EVENT_AHCI_PORTS | ASYNC_EVENT_AHCI_COMPLETIONS)))
            return;
        if (bits & ASYNC_EVENT_AHCI_PORTS)
            AhciProcessPortEvents();
        if (bits & ASYNC_EVENT_AHCI_COMPLETIONS)
            AhciProcessCompletions();
    }
}

void AhciMachine::BringUp(uint32_t port)
{
    // The order follows AHCI: enable the controller, give the port its command list and FIS area,
    // then let it receive FISes. SERR and IS are cleared by writing ones, so old causes raise no
    // interrupt once it is enabled. ST comes last, because the port may fetch commands from then
    // on.
    SetReg(AHCI_GHC, AHCI_GHC_AE);
    SetPortReg(port, PX_CLB, uint32_t(ListOf(port)));
    SetPortReg(port, PX_CLBU, 0);
    SetPortReg(port, PX_FB, uint32_t(FisOf(port)));
    SetPortReg(port, PX_FBU, 0);
    SetPortReg(port, PX_CMD, PX_CMD_FRE | PX_CMD_SUD);
    SetPortReg(port, PX_SERR, 0xFFFFFFFF);
    SetPortReg(port, PX_IS, 0xFFFFFFFF);
    SetPortReg(port, PX_IE, PX_IS_DHRS | PX_IS_PSS | PX_IS_SDBS | PX_IS_TFES | PX_IS_PCS | PX_IS_PRCS);
    SetReg(AHCI_GHC, AHCI_GHC_AE | AHCI_GHC_IE);
    SetPortReg(port, PX_CMD, PX_CMD_FRE | PX_CMD_SUD | PX_CMD_ST);
}

void AhciMachine::Command(uint32_t port, uint32_t slot, uint8_t command, uint64_t lba, uint32_t count,
                          uint64_t buffer, bool write, uint32_t feature)
{
    // Each slot's table takes 0x200 bytes, so port 1 slot 2 lies at kTables + 0x1400, and eight
    // slots fit before the next port's area. This method just fills memory; the command does not
    // run until the caller issues the slot in the port's registers.
    const uint64_t table = kTables + 0x1000 * port + 0x200 * slot;
    const uint32_t bytes = count * 512;
    const uint32_t regions = bytes ? (bytes + 511) / 512 : 0;
    // The first dword holds the FIS length in dwords (5 for 20 bytes), the write bit 0x40 and the
    // region count in the upper half. The second starts at 0 and is where TransferredBytes reads
    // the controller's byte count.
    const uint32_t header[8] = {5u | (write ? 0x40u : 0) | regions << 16, 0, uint32_t(table), 0, 0, 0, 0, 0};
    Poke(ListOf(port) + 32 * slot, header, sizeof header);
    // Queued reads and writes carry the sector count in the feature fields and the slot as a tag
    // in bits 3 to 7 of the count field, so slot 3 gives 0x18. Other commands use both fields
    // under their own names.
    const bool queued = command == 0x60 || command == 0x61;
    const uint8_t fis[20] = {0x27, 0x80, command, uint8_t(queued ? count : feature), uint8_t(lba), uint8_t(lba >> 8),
                             uint8_t(lba >> 16), 0x40, uint8_t(lba >> 24), uint8_t(lba >> 32), uint8_t(lba >> 40),
                             uint8_t(queued ? count >> 8 : 0), uint8_t(queued ? slot << 3 : count),
                             uint8_t(queued ? 0 : count >> 8), 0, 0, 0, 0, 0, 0};
    Poke(table, fis, sizeof fis);
    // Each region one sector, its byte count less one with the interrupt
    // bit on the last.
    for (uint32_t r = 0; r < regions; r++) {
        // Two sectors give 0x1FF and then 0x800001FF. The entries start at 0x80, so 24 of them fit
        // before the next slot's table.
        const uint32_t prd[4] = {uint32_t(buffer + 512 * r), 0, 0, 511u | (r + 1 == regions ? 0x80000000u : 0)};
        Poke(table + 0x80 + 16 * r, prd, sizeof prd);
    }
}

uint32_t AhciMachine::TransferredBytes(uint32_t port, uint32_t slot)
{
    return Peek<uint32_t>(ListOf(port) + 32 * slot + 4);
}

bool AhciMachine::IntxAsserted() const
{
    const DevIrqInfo& irq = Mon::g_Ahci.Hba[0].irq;
    return (g_IoApicState.uiActiveIRQ[irq.ApicInt] & irq.ApicMask) != 0;
}

bool AhciMachine::MsiDelivered(uint32_t vector)
{
    const bool delivered = IrrHas(0, vector);
    // Clearing makes each call report what arrived since the last one. It drops all pending
    // vectors, so a second vector cannot be checked afterwards.
    ClearIrr(0);
    return delivered;
}

void AhciMachine::EnableMsi(uint32_t mme)
{
    constexpr uint32_t cap = 0x80;
    PciConfigWrite(kBdf, cap + 4, uint32_t(MsiAddress(0)));
    PciConfigWrite(kBdf, cap + 8, kMsiVector, 2);
    // The enable bit is written last, when address and vector are already valid. Bits 4 to 6 hold
    // the message count as a power of two: mme = 2 writes 0x21 and allows four vectors.
    PciConfigWrite(kBdf, cap + 2, 1u | mme << 4, 2);
}
