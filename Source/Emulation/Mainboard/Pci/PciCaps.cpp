// Base address registers and the standard capabilities: BAR sizing and
// moves with their notifications, MSI with its routing, the PCI Express and
// power-management capabilities, and the link of a function's vectors to
// the IRQ affinity table.
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\PCICaps"

namespace Mon {

namespace {

constexpr u8 CAP_ID_PM = 0x01;
constexpr u8 CAP_ID_MSI = 0x05;
constexpr u8 CAP_ID_PCIE = 0x10;
constexpr u16 MSI_CTRL_ENABLE = 0x1;
constexpr u16 MSI_CTRL_64BIT = 0x80;
constexpr u16 MSI_CTRL_READ_ONLY = 0xFF8E;
constexpr u32 MSI_MAX_MESSAGES = 32;

constexpr u32 PCIE_CAP_SIZE = 20;
constexpr u32 PCIE_EXT_CAP = 0x100;

u32 MsiCapSize(u16 control) { return 10 + ((control & MSI_CTRL_64BIT) ? 4 : 0); }

// The address bits a BAR of that size decodes: ~(size rounded up to a power
// of two - 1), 0 for no BAR.
u32 AddressMask(u32 size)
{
    if (size == 0)
        return 0;
    u64 p = 1;
    while (p < size)
        p <<= 1;
    return (u32) ~(p - 1);
}

void ReloadMsiCache(PCIDevice_t* dev)
{
    const u32 cap = dev->msi.cap_off;
    dev->msi.ctrl_reg = (u16)PciConfRead(dev, cap + 2, 2);
    if (dev->msi.ctrl_reg & MSI_CTRL_64BIT) {
        dev->msi.address = PciConfRead(dev, cap + 4, 4) | (u64)PciConfRead(dev, cap + 8, 4) << 32;
        dev->msi.data = PciConfRead(dev, cap + 12, 2);
    } else {
        dev->msi.address = PciConfRead(dev, cap + 4, 4);
        dev->msi.data = PciConfRead(dev, cap + 8, 2);
    }
}

void ApplyMsiMask(PCIDevice_t* dev)
{
    const u32 cap = dev->msi.cap_off;
    PciMaskSet(dev, cap, 0, 4);
    PciMaskSet(dev, cap + 4, 0, 4);
    PciMaskSet(dev, cap + 8, 0, 2);
    if (dev->msi.ctrl_reg & MSI_CTRL_64BIT)
        PciMaskSet(dev, cap + 10, 0, 4);
    PciMaskSet(dev, cap, 0xFFFF, 2);
    PciMaskSet(dev, cap + 2, MSI_CTRL_READ_ONLY, 2);
}

// Vectors beyond the enabled messages share message 0.
void RouteMsiVectors(PCIDevice_t* dev)
{
    if (dev->msi.ctrl_reg & MSI_CTRL_ENABLE) {
        u32 messages = 1u << ((dev->msi.ctrl_reg >> 4) & 7);
        if (messages > MSI_MAX_MESSAGES)
            messages = MSI_MAX_MESSAGES;
        const u32 routed = dev->VectorCount < messages ? dev->VectorCount : messages;
        for (u32 v = 0; v < dev->VectorCount; v++)
            IOAPICUpdateMsiRoute(dev->msi.address, dev->msi.data + (v < routed ? v : 0), dev->VectorAffinity[v], 1);
    } else {
        for (u32 v = 0; v < dev->VectorCount; v++)
            IOAPICUpdateMsiRoute(0, 0, dev->VectorAffinity[v], 0);
    }
}

} // namespace

void pci_handle_bars_write(PCIDevice_t* dev, u32 offset, const u32* data, u32)
{
    if (!((offset >= PCI_BAR0 && offset < PCI_BAR_END) || offset == PCI_ROM_BAR))
        MON_ABORT("pci_handle_bars_write for incorrect reg");
    if (offset & 3)
        return;
    const u32 v = *data;
    const u32 bar = offset == PCI_ROM_BAR ? PCI_ROM_BAR_INDEX : (offset - PCI_BAR0) / 4;
    const PCI_MSIX_TABLE* msix = dev->msix.table;
    const bool carriesMsix = msix && msix->bar == bar;
    u32 l = 0;
    if (dev->Ops.GetBarSize) {
        const u32 size = carriesMsix && msix->is_exclusive ? PAGE_SIZE : dev->Ops.GetBarSize(dev, bar);
        if (size == PCI_NOT_A_BAR) {
            pci_write_masked(dev, offset, &v, 4);
            return;
        }
        l = AddressMask(size);
    }
    const u32 old = PciConfRead(dev, offset, 4);
    const u16 command = PciCommandOf(dev);
    u32 h, value, event, enabled;
    if (bar == PCI_ROM_BAR_INDEX) {
        h = 0xFFFFF800;
        value = (v & l & h) | (v & 1);
        event = PCI_EVENT_ROM;
        enabled = (command & PCI_COMMAND_MEMORY) ? v & 1 : 0;
    } else if (old & 1) {
        h = 0xFFFFFFFC;
        value = (old & ~h) | (v & l & h) | (v & 0xFFFF0000);
        event = PCI_EVENT_IO;
        enabled = command & PCI_COMMAND_IO;
    } else {
        h = 0xFFFFFFF0;
        value = (old & ~h) | (v & l & h);
        event = PCI_EVENT_MEMORY;
        enabled = (command & PCI_COMMAND_MEMORY) ? 1 : 0;
    }
    pci_write_masked(dev, offset, &value, 4);
    if ((v & h) == h)
        return;
    if (carriesMsix)
        msix_map_table(dev, enabled);
    if (dev->Ops.ResourceChanged)
        dev->Ops.ResourceChanged(dev, event, enabled);
}

void pci_link_cap(PCIDevice_t* dev, u32 offset, u8 id)
{
    dev->ConfSpace[offset] = id;
    dev->ConfSpace[offset + 1] = dev->ConfSpace[PCI_CAP_LIST];
    dev->ConfSpace[PCI_CAP_LIST] = (u8)offset;
}

void pci_add_msi_cap(PCIDevice_t* dev, u32 offset, const u16* control)
{
    dev->CapFlags |= PCI_CAP_FLAG_MSI;
    dev->msi.ctrl_reg = *control;
    dev->msi.cap_off = (u16)offset;
    pci_link_cap(dev, offset, CAP_ID_MSI);
    PciConfSet(dev, offset + 2, *control, 2);
    ApplyMsiMask(dev);
}

u32 pci_in_msi_cap(const PCIDevice_t* dev, u32 offset)
{
    const u32 cap = dev->msi.cap_off;
    return cap && offset >= cap && offset < cap + MsiCapSize(dev->msi.ctrl_reg) ? 1 : 0;
}

bool pci_msi_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (!pci_in_msi_cap(dev, offset))
        return false;
    pci_write_masked(dev, offset, data, size);
    ReloadMsiCache(dev);
    RouteMsiVectors(dev);
    return true;
}

void pci_load_msi_cap(PCIDevice_t* dev)
{
    if (!dev->msi.cap_off)
        return;
    if (dev->ConfSpace[dev->msi.cap_off] != CAP_ID_MSI) {
        dev->msi.cap_off = 0;
        return;
    }
    dev->CapFlags |= PCI_CAP_FLAG_MSI;
    ReloadMsiCache(dev);
    ApplyMsiMask(dev);
    RouteMsiVectors(dev);
}

void pci_send_msi(PCIDevice_t* dev, u32 vector) { IOAPICInjectMsi(dev->msi.address, dev->msi.data + vector); }

void pci_add_pcie_cap(PCIDevice_t* dev, u32 offset)
{
    const i32 os = MonState.Param.iOsType;
    const u32 family = (os >> 8) & 0xFF;
    if (!((family == 8 && os >= 0x808) || family == 9 || family == 15))
        return;
    memset(dev->ConfSpace + offset, 0, PCIE_CAP_SIZE);
    memset(dev->ROmsk + offset, 0xFF, PCIE_CAP_SIZE);
    pci_link_cap(dev, offset, CAP_ID_PCIE);
    PciConfSet(dev, offset + 2, 0x0002, 2);
    PciConfSet(dev, offset + 4, 0x00000FC0, 4);
    PciConfInit(dev, offset + 8, 0x0010, 2, 0x00F0);
    PciConfSet(dev, offset + 0x0C, 0x00000011, 4);
    PciConfInit(dev, offset + 0x10, 0, 2, 0x00C0);
    PciConfSet(dev, offset + 0x12, 0x1011, 2);
    PciConfSet(dev, PCIE_EXT_CAP, 0, 4);
}

void pci_add_pm_cap(PCIDevice_t* dev, u32 offset, u16 pmc, u16 pmcsr)
{
    memset(dev->ROmsk + offset, 0xFF, 8);
    pci_link_cap(dev, offset, CAP_ID_PM);
    PciConfSet(dev, offset + 2, pmc, 2);
    PciConfInit(dev, offset + 4, pmcsr, 2, 0x0003);
    PciConfSet(dev, offset + 6, 0, 2);
}

void pci_enable_irq_affinity(PCIDevice_t* dev, u16 devType, u16 instance, u32 count, u32* table, u16** firstIrq)
{
    if (count > 1 && !table)
        MON_ABORT("wrong param for pci_enable_irq_affinity!");
    if (count == 0)
        count = 1;
    dev->VectorCount = count;
    dev->VectorAffinity = table ? table : dev->VectorAffinityInline;
    for (u32 v = 0; v < count; v++)
        dev->VectorAffinity[v] = dev->IrqInfo ? IOAPICSetVectorAffinity(dev->IrqInfo, devType, instance, (u16)v) : 0;
    if (firstIrq && *firstIrq)
        **firstIrq = (u16)dev->VectorAffinity[0];
}

void pci_dump_msi(const PCIDevice_t* dev)
{
    const u32 cap = dev->msi.cap_off;
    OutputToLogNoFlags("  %02x:%02x:%02x msi: cap_off 0x%02x Ctrl %04x Addr %llx Data 0x%08x (x64 %s)",
                       PciBusOf(dev->Address), PciDeviceOf(dev->Address), PciFunctionOf(dev->Address), cap,
                       dev->msi.ctrl_reg, dev->msi.address, dev->msi.data,
                       (dev->msi.ctrl_reg & MSI_CTRL_64BIT) ? "ON " : "OFF");
    const bool wide = dev->msi.ctrl_reg & MSI_CTRL_64BIT;
    const u64 address = PciConfRead(dev, cap + 4, 4) | (wide ? (u64)PciConfRead(dev, cap + 8, 4) << 32 : 0);
    const u32 data = PciConfRead(dev, cap + (wide ? 12 : 8), 2);
    if (address != dev->msi.address || data != dev->msi.data)
        OutputToLogNoFlags("   !!! Data in cfg space doesn't match pci->msi: %llx != %llx, %x != %x", dev->msi.address,
                           address, dev->msi.data, data);
}

} // namespace Mon
