// The configuration-space filter of a passed-through function: a byte the
// write mask leaves writable belongs to the real device and every guest
// access of it becomes a real configuration cycle; a read-only byte, and
// the Interrupt Disable and Interrupt Status bits, belong to the emulation.
#include "Emulation/VTd/VTd.h"
#include "Diag.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\VTd\\VTd"

namespace Mon {

namespace {

constexpr u32 READ_ATTEMPTS = 256;
constexpr u32 COMMAND_INT_DISABLE = 1u << 10;
constexpr u32 STATUS_INT_PENDING = 1u << 19;     // in the command/status dword
constexpr u16 MSI_CTRL_64BIT = 0x80;

#define ACCESS_SITE(line) MON_LOCK_SITE_AT("&VTd.pApiVtd->Devices[uiDevice].PciAccess", line)

u32 WithBit(u32 value, u32 bit, u32 on) { return on ? value | bit : value & ~bit; }

bool InMsiCapability(const PCIDevice_t* dev, u32 offset)
{
    const u32 cap = dev->msi.cap_off;
    const u32 length = (dev->msi.ctrl_reg & MSI_CTRL_64BIT) ? 14 : 10;
    return cap && offset >= cap && offset < cap + length;
}

void StoreMerged(PCIDevice_t* dev, u32 offset, u32 value, u32 size) { pci_write_masked(dev, offset, &value, size); }

// The command/status dword as the guest sees it.
u32 ReadCommandStatus(u32 index, PCIDevice_t* dev, u32 stored)
{
    u32 value = 0;
    for (u32 attempt = 0; attempt < READ_ATTEMPTS; attempt++) {
        value = VTdPciReadLocked(index, PCI_COMMAND, 4);
        if (!VTdPlausibleCommand(value))
            continue;
        StoreMerged(dev, PCI_COMMAND, value, 4);
        value = WithBit(value, STATUS_INT_PENDING, VTd.bIntPending[index]);
        return WithBit(value, COMMAND_INT_DISABLE, VTd.bIntDisabled[index]);
    }
    const u32 command = PciConfRead(dev, PCI_COMMAND, 2);
    OutputToLog(0, "VTdReadHandler(%u) Read PCI failed: 0x%x(%u)!=0x%x!", index, value, 4u, command);
    OutputToLog(0, "PANIC@105.11(0x%x(%u),0x%x)", value, 4u, command);
    return stored;
}

} // namespace

void VTdReadHandler(PCIDevice_t* dev, u32 offset, u32* value, u32 size)
{
    const u32 index = VTdIndexOf(dev);
    if (index >= VTd.uDevices)
        return;
    if (offset == PCI_COMMAND) {
        if (size == 2)
            *value = WithBit(*value, COMMAND_INT_DISABLE, VTd.bIntDisabled[index]);
        else if (size == 4)
            *value = ReadCommandStatus(index, dev, *value);
        return;
    }
    if (offset == PCI_INTERRUPT_LINE || offset == PCI_INTERRUPT_PIN || dev->ROmsk[offset] ||
        InMsiCapability(dev, offset))
        return;
    u32 real = VTdPciReadLocked(index, offset, size);
    if (offset == 5 && size == 1)
        real = WithBit(real, 1u << 2, VTd.bIntDisabled[index]);
    if (offset == PCI_STATUS)
        real = WithBit(real, 1u << 3, VTd.bIntPending[index]);
    StoreMerged(dev, offset, real, size);
    *value = real;
}

u32 VTdWriteHandler(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    const u32 index = VTdIndexOf(dev);
    if (index >= VTd.uDevices)
        return 0;
    if (offset == PCI_INTERRUPT_LINE) {
        const u32 line = dev->ConfSpace[PCI_INTERRUPT_LINE];
        if (line == VTd.Int[index].PicInt)
            OutputToLog(0, "VTdWriteHandler(%u)\tSet PIC IRQ=0x%x", index, line);
        else if (line == VTd.Int[index].ApicInt)
            OutputToLog(0, "VTdWriteHandler(%u)\tSet IOAPIC IRQ=0x%x", index, line);
        else
            OutputToLog(0, "VTdWriteHandler(%u)\tUnknown IRQ=0x%x?!", index, line);
        return 0;
    }
    // The kept MSI capability is the guest's own: its message control is
    // read-only to the byte rule below, so the registry's MSI rule takes the
    // write (enable, message address and data) and the guest's messages are
    // sent by the monitor, never by the real device.
    if (InMsiCapability(dev, offset)) {
        pci_msi_config_write(dev, offset, data, size);
        return 0;
    }
    if (offset == PCI_INTERRUPT_PIN || dev->ROmsk[offset])
        return 0;
    u32 value = *data;
    StoreMerged(dev, offset, value, size);
    if (offset == 5 && size == 1) {
        SpinLockAcquire(&VTd.PciAccess[index], ACCESS_SITE(1297));
        VTd.bIntDisabled[index] = (dev->ConfSpace[5] >> 2) & 1;
        VTdPciWrite(index, offset, value & ~(1u << 2), 1);
        SpinLockRelease(&VTd.PciAccess[index], ACCESS_SITE(1308));
    } else if (offset == PCI_COMMAND && (size == 2 || size == 4)) {
        SpinLockAcquire(&VTd.PciAccess[index], ACCESS_SITE(1312));
        const u32 real = VTdPciRead(index, PCI_COMMAND, size);
        value = (value & ~COMMAND_INT_DISABLE) | (real & COMMAND_INT_DISABLE);
        VTd.bIntDisabled[index] = (dev->ConfSpace[5] >> 2) & 1;
        VTdPciWrite(index, PCI_COMMAND, value, size);
        SpinLockRelease(&VTd.PciAccess[index], ACCESS_SITE(1323));
    } else {
        VTdPciWriteLocked(index, offset, value, size);
    }
    return 0;
}

} // namespace Mon
