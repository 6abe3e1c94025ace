#include "mainboard/PciTestDevice.h"

#include <cstring>

#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/IoPorts.h"

using namespace Mon;

namespace {

// One test device at a time.
TestPciDevice* g_Device;

const IoPortClaim kPortClaims[] = {{
    .uFirst = 0,
    .uCount = TestPciDevice::kPorts,
    .uReadSizes = IOPORT_SIZES_ALL,
    .uWriteSizes = IOPORT_SIZES_ALL,
    .uFlags = 0,
    .pfnRead = [](u16, u32 size, u64, void* data, void*) {
        g_Device->portAccesses++;
        std::memset(data, 0x5A, size);
        return IOPORT_DONE;
    },
    .pfnWrite = [](u16, u32, u64, void*, void*) {
        g_Device->portAccesses++;
        return IOPORT_DONE;
    },
    .pContext = nullptr,
}};

const MmioClaim kMmioClaim = {
    .uBase = 0,
    .uSize = 0x1000,
    .uReadSizes = MMIO_SIZES_ANY,
    .uWriteSizes = MMIO_SIZES_ANY,
    .uKey = TestPciDevice::kMmioOwnerKey,
    .pfnRead = [](u64, u32 size, void* data, void*) {
        g_Device->mmioAccesses++;
        std::memset(data, 0xA5, size);
    },
    .pfnWrite = [](u64, u32, void*, void*) { g_Device->mmioAccesses++; },
    .pContext = nullptr,
};

u32 ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    TestPciDevice& d = *g_Device;
    d.calls.push_back(std::to_string(event) + ":" + std::to_string(enabled));
    if (event == PCI_EVENT_IO)
        pci_relocate_ports("pcitest", enabled, &d.ioBase, PciConfRead(dev, 0x20, 4) & ~3u, kPortClaims, 1);
    if (event == PCI_EVENT_MEMORY && d.mapMmio)
        pci_relocate_mmio("pcitest", enabled, &d.mmioBase, PciConfRead(dev, PCI_BAR0, 4) & ~0xFu, kMmioClaim,
                          TestPciDevice::kMmioRangeType, &d.pageInfo,
                          [](PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; });
    return enabled;
}

u32 ConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    g_Device->calls.push_back("write:" + std::to_string(offset) + ":" + std::to_string(size));
    if (offset >= PCI_DEVICE_SPECIFIC)
        pci_handle_config_write(dev, offset, data, size);
    return 0;
}

u32 GetBarSize(PCIDevice_t*, u32 bar)
{
    switch (bar) {
    case 0: return 0x1000;
    case 2: return 32;
    case 4: return TestPciDevice::kPorts;
    case 5: return PCI_NOT_A_BAR;
    case PCI_ROM_BAR_INDEX: return 0xC000;
    default: return 0;
    }
}

constexpr PciDeviceOps kOps = {nullptr, ConfigWrite, ResourceChanged, GetBarSize};

} // namespace

bool TestPciDevice::Register(uint32_t bdf, uint32_t pin, bool hooks)
{
    g_Device = this;
    DevIrqInitSource(&irq, 0, "test");
    dev = PCIeDeviceOn(hooks ? &kOps : nullptr, bdf, pin, pin ? &irq : nullptr);
    if (!dev)
        return false;
    PciConfSet(dev, PCI_VENDOR_ID, 0x1234, 2);
    PciConfSet(dev, PCI_DEVICE_ID, 0x5678, 2);
    PciConfSet(dev, PCI_REVISION, 0x02000001, 4);     // class 02 00 00, revision 1
    PciConfSet(dev, 0x18, 0x1, 4);
    PciConfSet(dev, 0x1C, 0x1, 4);
    PciConfSet(dev, 0x20, 0x1, 4);
    PciConfSet(dev, PCI_BAR0, 0x8, 4);
    return true;
}
