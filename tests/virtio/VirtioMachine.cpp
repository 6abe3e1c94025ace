/*
 * Builds the machine the virtio tests run on and the device model behind its one queue. SetUp
 * brings up board, APIC and ring windows before it starts the device; a test then enables the
 * function, since the register helpers go through its I/O BAR, and starts the queue. A write to
 * the notify register leads through the transport to Serve, which answers from guest memory and
 * fills the used ring. The callbacks share one file-wide device pointer.
 */
#include "virtio/VirtioMachine.h"

#include <cstring>

#include "Core/HostLink/Dpc.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "support/BufferHost.h"
#include "support/TestLapic.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/VirtIO/PciVirtIOState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

namespace {

// The ring windows from 12 MB of the monitor area up, past the page cache's.
constexpr uint64_t kRingWindows = 12u << 20;
constexpr uint32_t kRingWindowBytes = 0x8000;

// One test device at a time.
TestVirtioDevice* g_Device;

TestVirtioDevice& Of(PciVirtIODevice*) { return *g_Device; }

// One request: the readable bytes, complemented, into the writable buffers.
void Serve(PciVirtIODevice* dev, VIRTIO_QUEUE* q)
{
    TestVirtioDevice& d = Of(dev);
    for (;;) {
        uint32_t out = 0, in = 0;
        // A negative head ends the loop: -2 for an empty ring, -1 for a refused chain. It is
        // recorded as well, so one good request leaves 0, -2 in pops.
        const int32_t head = q->vq.PopAvailEntry(q->vq.segs, VIRTIO_MAX_SEGMENTS, &out, &in);
        d.pops.push_back(head);
        if (head < 0)
            break;
        std::vector<uint8_t> bytes;
        for (uint32_t s = 0; s < out; s++) {
            std::vector<uint8_t> part(q->vq.segs[s].len);
            PhyMemRead(q->vq.segs[s].addr, uint32_t(part.size()), part.data());
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        uint32_t written = 0;
        // Writable segments follow the readable ones in segs. Five bytes into two buffers of 4 go
        // out as 4 and 1, and the used length is 5.
        for (uint32_t s = out; s < out + in && written < bytes.size(); s++) {
            const uint32_t n = std::min<uint32_t>(q->vq.segs[s].len, uint32_t(bytes.size()) - written);
            for (uint32_t k = 0; k < n; k++)
                bytes[written + k] = uint8_t(~bytes[written + k]);
            PhyMemWrite(q->vq.segs[s].addr, n, bytes.data() + written);
            written += n;
        }
        const VirtIoUsed used = {uint32_t(head), written};
        VQueuePushUsedEntries(&q->vq, &used, 1);
    }
    // One notification after the loop covers all requests completed in it.
    PciVirtIONotifyQueueIfNeeded(q);
}

// Filled by position, so the entries must keep the order of the PciVirtIOOps fields.
const PciVirtIOOps kOps = {
    [](PciVirtIODevice*) { return TestVirtioDevice::kDeviceFeatures; },
    nullptr,
    nullptr,
    [](PciVirtIODevice* dev, u8*) { Of(dev).configWrites++; },
    [](PciVirtIODevice* dev) { Of(dev).resets++; },
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

void TestVirtioDevice::Start()
{
    // Set before the device is registered, because the callbacks that touch device state
    // dereference it.
    g_Device = this;
    vdev.ops = &kOps;
    vdev.msix_vectors_num = 2;
    PciVirtIOInitDevice(&vdev, 0x1AF4, 0x1009, 9, 0xFF, kBdf, 1, config, kConfigBytes);
    queue = PciVirtIOAddQueue(&vdev, kQueueSize, 0, Serve);
}

void VirtioMachine::SetUp()
{
    GuestMachine::SetUp();
    DpcInitQueues();
    MonState.SmpData.uVcpuCount = 1;
    MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
    TestLapic::Clear();
    // The board starts with an empty MMIO table: the APIC claims its page after.
    PciBoardStart(board_);
    APICInit();
    // Slot n's window starts n * 0x8000 bytes above the first, so slot 2 lies 64 KB up and no two
    // overlap.
    for (uint32_t slot = 0; slot < VIRTIO_QUEUE_SLOTS; slot++)
        TestHost::ProvideBuffer(VIRTIO_RING_MEMORY, slot,
                                reinterpret_cast<void*>(MonBase() + kRingWindows + slot * kRingWindowBytes),
                                kRingWindowBytes);
    device_.Start();
}

void VirtioMachine::TearDown()
{
    // A reset gives the rings' pages back.
    if (device_.vdev.pci)
        SetReg(VIRTIO_PCI_STATUS, 0, 1);
    g_VirtIoSlots = {};
    for (uint32_t slot = 0; slot < VIRTIO_QUEUE_SLOTS; slot++)
        TestHost::ProvideBuffer(VIRTIO_RING_MEMORY, slot, nullptr, 0);
    // The board stops only after the status write above, which reaches the device through a port.
    PciBoardStop();
    TestLapic::Clear();
    MonState.System.Vcpu[VCPU] = {};
    GuestMachine::TearDown();
}

void VirtioMachine::EnableFunction()
{
    const uint32_t bdf = TestVirtioDevice::kBdf;
    PciConfigWrite(bdf, PCI_BAR0, kIoBase);
    PciConfigWrite(bdf, PCI_BAR0 + 4, kMsixBase);
    // Decoding goes on last, when both BARs already hold their addresses.
    PciConfigWrite(bdf, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
}

void VirtioMachine::EnableMsix()
{
    for (uint32_t v = 0; v < 2; v++) {
        // Reached through the memory BAR, so EnableFunction must have run. Entry 1 gets vector
        // 0x51; the final zero leaves it unmasked.
        const uint64_t entry = kMsixBase + v * MSIX_ENTRY_SIZE;
        PhysWrite(entry, uint32_t(MsiAddress(0)));
        PhysWrite(entry + 4, 0);
        PhysWrite(entry + 8, kApicVector + v);
        PhysWrite(entry + 12, 0);
    }
    PciConfigWrite(TestVirtioDevice::kBdf, VIRTIO_MSIX_CAP_OFFSET + 2, MSIX_CTRL_ENABLE, 2);
}

bool VirtioMachine::IntxAsserted() const
{
    const DevIrqInfo& irq = device_.vdev.irq_info;
    return (g_IoApicState.uiActiveIRQ[irq.ApicInt] & irq.ApicMask) != 0;
}

VirtioMachine::Ring VirtioMachine::StartQueue(uint64_t base, uint32_t features)
{
    SetReg(VIRTIO_PCI_STATUS, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER, 1);
    SetReg(VIRTIO_PCI_GUEST_FEATURES, features, 4);
    SetReg(VIRTIO_PCI_QUEUE_SEL, 0, 2);
    const uint32_t num = Reg(VIRTIO_PCI_QUEUE_NUM, 2);
    // The register takes a page number: base 0x100000 is written as 0x100. Low bits would be lost,
    // and a zero resets the device instead.
    SetReg(VIRTIO_PCI_QUEUE_PFN, uint32_t(base >> 12), 4);
    SetReg(VIRTIO_PCI_STATUS, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_DRIVER_OK, 1);
    return Ring{base, num};
}
