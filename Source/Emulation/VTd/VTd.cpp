// Pass-through set-up: one guest function on bus 1 per record the host
// shared, with the real device's configuration space as the guest's
// starting image; and the routines the other pass-through files share: the
// real configuration accessors with their per-device lock, the capability
// search, the lookup of a device's guest function and its BAR sizes.
#include "Emulation/VTd/VTd.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Std/Runtime.h"

// Builds the guest's view of passed-through PCI devices and gives access to the real ones. VTdInit
// finds the shared buffers, then InitDevice handles each record in turn: it picks a guest slot,
// copies the host configuration, edits the capabilities, numbers the memory windows and connects
// an interrupt. A device's index ties together its record, guest slot, lock and interrupt source.
// Real configuration space is reached through a mapped page where there is one, otherwise through
// ports 0xCF8 and 0xCFC; the locked accessors wrap either path.
#define MON_SOURCE_FILE "Emulation\\VTd\\VTd"

namespace Mon {

VTdState VTd;

namespace {

constexpr u8 CAP_ID_MSI = 0x05;
constexpr u8 CAP_ID_PCIE = 0x10;
constexpr u8 CAP_ID_MSIX = 0x11;
constexpr u8 CAP_ID_HIDDEN = 0xD7;
// Entries are dword aligned between 0x40 and 0xFF, so at most 192 / 4 = 48 exist; the limit ends a
// list that loops.
constexpr u32 CAP_WALK_STEPS = 48;
constexpr u16 MSI_CTRL_ENABLE = 0x1;
constexpr u16 MSI_CTRL_64BIT = 0x80;
constexpr u16 MSI_CTRL_MASKING = 0x100;
// Id, next pointer and control take 4 bytes, the table and pending-array dwords 8 more.
constexpr u32 MSIX_CAP_BYTES = 12;
constexpr u32 INTERRUPT_PIN_NETWORK = 3;      // INTC
constexpr u32 INTERRUPT_PIN_OTHER = 4;        // INTD
constexpr u32 ASYNC_DEVICE_TYPE_VTD = 9;
constexpr u32 CONF_ADDRESS_PORT = 0xCF8;
constexpr u32 CONF_DATA_PORT = 0xCFC;

#define ACCESS_SITE(line) MON_LOCK_SITE_AT("&VTd.pApiVtd->Devices[uiDevice].PciAccess", line)

// Checks nothing: the records must be present and index must lie below VTd.uDevices.
API_VTD_DEVICE& Entry(u32 index) { return VTd.pApiVtd->Devices[index]; }

// Guest address on bus 1 with the bus in bits 16 and up. Device 2, function 1 gives 0x11100.
u32 SlotAddress(u32 index)
{
    return 0x10000 | (VTd.GuestSlot[index].uDevice & 0x1F) << 11 | (VTd.GuestSlot[index].uFunction & 7) << 8;
}

u32 SizeMask(u32 size) { return size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF; }

// The address port selects a dword and the low offset bits select the byte lane in the data port:
// offset 0x3E selects 0x3C and reads port 0xCFE. The two accesses belong together, so nothing may
// select another address in between.
u32 PortRead(u32 bus, u32 device, u32 function, u32 offset, u32 size)
{
    HwOut32(CONF_ADDRESS_PORT, 0x80000000u | bus << 16 | (device & 0x1F) << 11 | (function & 7) << 8 | (offset & 0xFC));
    return VTdHostIn((u16)(CONF_DATA_PORT + (offset & 3)), size);
}

void PortWrite(u32 bus, u32 device, u32 function, u32 offset, u32 value, u32 size)
{
    HwOut32(CONF_ADDRESS_PORT, 0x80000000u | bus << 16 | (device & 0x1F) << 11 | (function & 7) << 8 | (offset & 0xFC));
    VTdHostOut((u16)(CONF_DATA_PORT + (offset & 3)), size, value);
}

// The device's mapped configuration page, or null for the port form.
volatile u32* ConfigPage(u32 index)
{
    if (!VTd.bPciMmio || !Entry(index).u64ConfigPagePhys)
        return nullptr;
    // One page per device in the buffer; InitDevice maps the device's physical page there.
    return (volatile u32*)(VTd.pPciConfig + (u64)PAGE_SIZE * index);
}

// The walk of VTdFindCapability: calls visit(offset, id) for each entry
// until it returns true; the offset it stopped at, or 0.
template <class Visit> u32 WalkCapabilities(const PCIDevice_t* dev, Visit visit)
{
    // Status bit 0x10 says a list exists; pointers below 0x40 would lead into the standard header.
    if (!(dev->ConfSpace[PCI_STATUS] & 0x10) || dev->ConfSpace[PCI_CAP_LIST] < 0x40)
        return 0;
    u32 offset = dev->ConfSpace[PCI_CAP_LIST];
    for (u32 step = 0; step < CAP_WALK_STEPS; step++) {
        // The two low pointer bits are reserved and are not part of the offset.
        offset &= ~3u;
        const u8 id = dev->ConfSpace[offset];
        if (id == 0xFF)
            return 0;
        if (visit(offset, id))
            return offset;
        // Read after visit has run, so a visitor may rewrite the entry but must leave its next
        // pointer intact.
        offset = dev->ConfSpace[offset + 1];
        if (offset < 0x40)
            return 0;
    }
    return 0;
}

// Id CAP_ID_HIDDEN, the body after id and next pointer zeroed, every byte
// read-only.
void HideCapability(PCIDevice_t* dev, u32 offset, u32 length)
{
    // Cut so that neither the clearing nor the mask runs past the configuration arrays.
    if (offset + length > VTD_CONFIG_BYTES)
        length = VTD_CONFIG_BYTES - offset;
    // Id and body change but the next pointer at offset + 1 stays, so later capabilities remain
    // reachable.
    dev->ConfSpace[offset] = CAP_ID_HIDDEN;
    memset(dev->ConfSpace + offset + 2, 0, length - 2);
    memset(dev->ROmsk + offset, 0xFF, length);
}

// Either hides the MSI capability, when the record's mode is -1, or offers it without per-vector
// masking and switched off.
void SetUpMsi(u32 index, PCIDevice_t* dev, u32 offset)
{
    const u16 control = (u16)PciConfRead(dev, offset + 2, 2);
    if (Entry(index).iMsiMode == -1) {
        // Id, next, control, a 32-bit address and data make 10 bytes. A 64-bit address adds 4;
        // masking adds 2 reserved bytes and two dwords. With both, the length is 24.
        u32 length = 10 + ((control & MSI_CTRL_64BIT) ? 4 : 0) + ((control & MSI_CTRL_MASKING) ? 10 : 0);
        HideCapability(dev, offset, length);
        return;
    }
    // Set first because pci_load_msi_cap receives only the device and has to find the capability
    // through it.
    dev->msi.cap_off = (u16)offset;
    pci_load_msi_cap(dev);
    if (dev->msi.ctrl_reg & MSI_CTRL_MASKING) {
        dev->msi.ctrl_reg &= (u16)~MSI_CTRL_MASKING;
        // The mask and pending dwords follow the data field, at 16 with a 64-bit address and at 12
        // without. They are zeroed and made read-only because the masking bit is withdrawn.
        const u32 bits = offset + ((dev->msi.ctrl_reg & MSI_CTRL_64BIT) ? 16 : 12);
        if (bits + 8 <= VTD_CONFIG_BYTES) {
            memset(dev->ConfSpace + bits, 0, 8);
            memset(dev->ROmsk + bits, 0xFF, 8);
        }
    }
    // The copied host state may have MSI on; the guest starts with it off and enables it itself.
    dev->msi.ctrl_reg &= (u16)~MSI_CTRL_ENABLE;
    PciConfSet(dev, offset + 2, dev->msi.ctrl_reg, 2);
}

// Functions of one multi-function host device share a guest device number.
void PlaceSlot(u32 index)
{
    const API_VTD_DEVICE& e = Entry(index);
    // Default place: device index + 1, function 0, which leaves guest device 0 unused.
    VTd.GuestSlot[index] = {index + 1, 0};
    for (u32 j = 0; j < VTd.uDevices; j++) {
        const API_VTD_DEVICE& other = Entry(j);
        if (j == index || other.ucBus != e.ucBus || other.ucDevice != e.ucDevice || other.ucFunction == e.ucFunction)
            continue;
        // With a sibling in the records the host function number is kept, and the device number
        // comes from an earlier sibling. Host functions 0 and 1 as records 0 and 1 become guest
        // 1.0 and 1.1. This needs slots to be placed in ascending order.
        VTd.GuestSlot[index].uFunction = e.ucFunction;
        if (j < index)
            VTd.GuestSlot[index].uDevice = VTd.GuestSlot[j].uDevice;
        return;
    }
}

const PciDeviceOps VTD_OPS = {
    .ConfigRead = VTdReadHandler,
    .ConfigWrite = VTdWriteHandler,
    .ResourceChanged = _VTdRestoreResources,
    .GetBarSize = VTdGetBarSize,
    // Its windows come back through its own resume.
    .uResumeFlags = PCI_RESUME_OWN_MEMORY,
};

// Memory windows of all devices number their page records in one run, so
// that no two devices share records.
bool PlaceWindows(u32 index, PCIDevice_t* dev, u32* counter)
{
    API_VTD_DEVICE& e = Entry(index);
    // The ROM takes the first records of the device's run. From counter 0, a 16-page ROM and a
    // 4-page BAR 0 start at 0 and 16, and the next window at 20.
    if (e.uRomPresent)
        *counter += VTdPageCount(e.uRomSize);
    for (u32 j = 0; j < e.uBarCount && j < VTD_MAX_BARS; j++) {
        const u32 offset = PCI_BAR0 + 4 * j;
        // Wipes the host's address but keeps the low type bits, which VTdGetBarSize later reads.
        PciConfSet(dev, offset, PciConfRead(dev, offset, 4) & 0xF, 4);
        // I/O BARs need no page records.
        if (e.Bars[j].uSize && !e.Bars[j].uIsIo) {
            VTd.uiMemoryOffset[index][j] = *counter;
            *counter += VTdPageCount(e.Bars[j].uSize);
        }
    }
    return *counter <= VTD_MAX_WINDOW_PAGES;
}

// The order matters: the slot gives the address to register at, and the host image must be copied
// before its capabilities, BARs and interrupt fields are edited. A device that cannot be
// registered is skipped and the others go on.
bool InitDevice(u32 index, u32* counter)
{
    API_VTD_DEVICE& e = Entry(index);
    PlaceSlot(index);
    PCIDevice_t* dev = PCIeDeviceOn(&VTD_OPS, SlotAddress(index), 0, nullptr);
    if (!dev) {
        OutputToLog(0, "VTd [%u]: initialization failed. Unable to register device", index);
        return true;
    }
    VTd.pPciDev[index] = dev;
    memcpy(dev->ConfSpace, e.HostConfig, VTD_CONFIG_BYTES);
    memset(dev->ROmsk, 0, VTD_CONFIG_BYTES);

    // The visitor returns false for each entry, so the whole list is walked. MSI-X is always
    // hidden, MSI depending on the record.
    WalkCapabilities(dev, [&](u32 offset, u8 id) {
        if (id == CAP_ID_PCIE)
            VTd.bPcie[index] = 1;
        else if (id == CAP_ID_MSI)
            SetUpMsi(index, dev, offset);
        else if (id == CAP_ID_MSIX)
            HideCapability(dev, offset, MSIX_CAP_BYTES);
        return false;
    });

    // Taken before PlaceWindows advances the counter, as the ROM's pages come first.
    VTd.uiRomOffset[index] = *counter;
    if (!PlaceWindows(index, dev, counter)) {
        OutputToLog(0, "VTdInit(): Memory resources very bug %u!", *counter);
        MON_ABORT("PANIC@105.1(%u)", *counter);
    }
    PciConfSet(dev, PCI_ROM_BAR, 0, 4);
    dev->ConfSpace[PCI_INTERRUPT_LINE] = 0;

    u32 pin = dev->ConfSpace[PCI_INTERRUPT_PIN];
    // Pin 0 means the device uses no INTx and is left alone. Otherwise the host's pin is replaced,
    // by class: network devices (2) get INTC, the others INTD.
    if (pin) {
        pin = dev->ConfSpace[PCI_CLASS_CODE] == 2 ? INTERRUPT_PIN_NETWORK : INTERRUPT_PIN_OTHER;
        dev->ConfSpace[PCI_INTERRUPT_PIN] = (u8)pin;
    }
    const PciIrqRoute* route = pci_find_irq_route(VTD_GUEST_BUS, VTd.GuestSlot[index].uDevice, pin);
    if (!route) {
        OutputToLog(0, "The interrupt routing for dev %u pin %u is not set!", VTd.GuestSlot[index].uDevice, pin);
        return true;
    }
    char name[16];
    snprintf(name, sizeof name, "vtd%u", index);
    DevIrqInitSource(&VTd.Int[index], route->uPicIrq, name);
    VTd.Int[index].ApicInt = route->uApicPin;
    DevIrqRegister(&VTd.Int[index], DEVIRQ_LEVEL);
    dev->ConfSpace[PCI_INTERRUPT_LINE] = (u8)route->uPicIrq;
    pci_set_irq_info(dev, &VTd.Int[index]);
    pci_enable_irq_affinity(dev, ASYNC_DEVICE_TYPE_VTD, (u16)index, 1, nullptr, nullptr);

    if (dev->ConfSpace[PCI_CLASS_CODE] == 3)
        VTd.bVideoDevice = 1;
    if (ConfigPage(index) && MonLayout.pMonitorMad) {
        // Maps the real configuration page at the address ConfigPage returns. Caching is disabled
        // because the page holds device registers, whose reads and writes have to reach the
        // device.
        const u64 frame = e.u64ConfigPagePhys >> PAGE_SHIFT;
        const u64 offset = (uptr)ConfigPage(index) - MonBase();
        MadMapPages(MonLayout.pMonitorMad, offset, &frame, 1, MAD_MAP_WRITABLE);
        MadSetCacheDisable(MonLayout.pMonitorMad, offset, PAGE_SIZE, 1);
    }
    VTdReset(index, 0);
    return true;
}

} // namespace

// Returns 0 on each path; success shows in VTd.uDevices, which stays 0 when the shared records are
// absent.
u32 VTdInit()
{
    if (!MonState.Param.uVtdParam)
        return 0;
    memset(&VTd, 0, sizeof VTd);
    VTd.pApiVtd = (API_VTD*)MonBufGetAddr(VTD_API_MEMORY, 0);
    VTd.pPmi = (PhyPageInfo*)MonBufGetAddr(VTD_PMI_MEMORY, 0);
    VTd.pPciConfig = (u8*)MonBufGetAddr(VTD_PCI_CONFIG, 0);
    VTd.bVideoMmio = SystemFlagGetU32("devices.vtd.video_mmio", 0);
    VTd.bIntxEoi = SystemFlagGetU32("devices.vtd.intxeoi", 0);
    VTd.bPciMmio = SystemFlagGetU32("devices.vtd.pci_mmio", 1);
    if (VTd.bVideoMmio)
        OutputToLog(0, "VTdInit():\tUse hack for video MMIO BAR");
    if (VTd.bIntxEoi)
        OutputToLog(0, "VTdInit():\tUse INTx EOI");
    if (VTd.bPciMmio)
        OutputToLog(0, "VTdInit():\tUse PCI MMIO access");
    SpinLockInit(&VTd.Check, "&VTd.Check @ Emulation\\VTd\\VTd:452");
    DpcInit(&VTd.MapDpc, VTdMapMemoryDpc, 0);
    if (!VTd.pApiVtd)
        return 0;
    // Every table holds ten devices: a larger count is cut to ten.
    u32 count = VTd.pApiVtd->uDevices;
    if (count > VTD_MAX_DEVICES) {
        OutputToLog(0, "VTdInit(): %u devices given, %u passed through", count, VTD_MAX_DEVICES);
        count = VTD_MAX_DEVICES;
    }
    VTd.uDevices = count;
    // All locks are ready before the first device is set up.
    for (u32 i = 0; i < count; i++)
        SpinLockInit(&VTd.PciAccess[i], "&VTd.pApiVtd->Devices[uiDevice].PciAccess @ Emulation\\VTd\\VTd:460");
    // Runs on across all devices, giving each window its own stretch of page records.
    u32 counter = 0;
    for (u32 i = 0; i < count; i++)
        InitDevice(i, &counter);
    return 0;
}

// The shared records go with the monitor's buffers; a later machine
// without pass-through must find no devices in them.
u32 VTdUninit()
{
    VTd.pApiVtd = nullptr;
    VTd.pPmi = nullptr;
    VTd.pPciConfig = nullptr;
    VTd.uDevices = 0;
    return 0;
}

// Returns the guest function of a record, or aborts the machine instead of returning null. The
// search finds the first record with the same slot. Unused slots are 0:0, so with two devices
// index 5 stops at 2, which is not below uDevices, and aborts.
PCIDevice_t* VTdGetPciDevice(u32 index)
{
    u32 first = 0;
    while (first < VTD_MAX_DEVICES && (VTd.GuestSlot[first].uDevice != VTd.GuestSlot[index].uDevice ||
                                       VTd.GuestSlot[first].uFunction != VTd.GuestSlot[index].uFunction))
        first++;
    const VTdGuestSlot slot = VTd.GuestSlot[index];
    if (first >= VTd.uDevices) {
        OutputToLog(0, "VTdGetPciDevice(): Max number for PCI VT-d device %u:%u is %u!", slot.uDevice, slot.uFunction,
                    VTd.uDevices);
        MON_ABORT("PANIC@105.2(%u,%u,%u)", slot.uDevice, slot.uFunction, VTd.uDevices);
    }
    PCIDevice_t* dev = PciFindDevice(SlotAddress(index));
    if (!dev) {
        OutputToLog(0, "VTdGetPciDevice(): PCI VT-d device %u:%u not found!", slot.uDevice, slot.uFunction);
        MON_ABORT("PANIC@105.3(%u,%u)", slot.uDevice, slot.uFunction);
    }
    return dev;
}

// Inverse of the slot placement. Compare the result with VTd.uDevices, not only with
// VTD_MAX_DEVICES, because an unused slot matches device 0, function 0.
u32 VTdIndexOf(const PCIDevice_t* dev)
{
    const u32 device = PciDeviceOf(dev->Address), function = PciFunctionOf(dev->Address);
    for (u32 i = 0; i < VTD_MAX_DEVICES; i++)
        if (VTd.GuestSlot[i].uDevice == device && VTd.GuestSlot[i].uFunction == function)
            return i;
    return VTD_MAX_DEVICES;
}

// Takes no lock. The mapped form reads the whole dword and shifts the wanted bytes down: offset
// 0x0E, size 1 reads dword 3 and takes bits 16-23.
u32 VTdPciRead(u32 index, u32 offset, u32 size)
{
    if (volatile u32* page = ConfigPage(index)) {
        const u32 dword = page[(offset & 0xFFF) >> 2];
        return (dword >> 8 * (offset & 3)) & SizeMask(size);
    }
    const API_VTD_DEVICE& e = Entry(index);
    return PortRead(e.ucBus, e.ucDevice, e.ucFunction, offset, size);
}

void VTdPciWrite(u32 index, u32 offset, u32 value, u32 size)
{
    if (volatile u32* page = ConfigPage(index)) {
        volatile u32* dword = &page[(offset & 0xFFF) >> 2];
        if (size == 1 || size == 2) {
            // Smaller writes become a read and rewrite of the dword: offset 6, size 2 replaces
            // bits 16-31 of dword 1. Another writer between the two steps would lose its change,
            // hence the locked form.
            const u32 shift = 8 * (offset & 3), mask = SizeMask(size) << shift;
            *dword = (*dword & ~mask) | ((value << shift) & mask);
        } else {
            *dword = value;
        }
        return;
    }
    const API_VTD_DEVICE& e = Entry(index);
    PortWrite(e.ucBus, e.ucDevice, e.ucFunction, offset, value, size);
}

// Takes the device's lock itself, so the caller must not hold it.
u32 VTdPciReadLocked(u32 index, u32 offset, u32 size)
{
    SpinLockAcquire(&VTd.PciAccess[index], ACCESS_SITE(887));
    const u32 value = VTdPciRead(index, offset, size);
    SpinLockRelease(&VTd.PciAccess[index], ACCESS_SITE(893));
    return value;
}

void VTdPciWriteLocked(u32 index, u32 offset, u32 value, u32 size)
{
    SpinLockAcquire(&VTd.PciAccess[index], ACCESS_SITE(978));
    VTdPciWrite(index, offset, value, size);
    SpinLockRelease(&VTd.PciAccess[index], ACCESS_SITE(984));
}

// Reads a function given by its host address, through the ports even when a mapped page exists;
// index only chooses the lock.
u32 VTdPciReadBdf(u32 index, u32 bus, u32 device, u32 function, u32 offset, u32 size)
{
    SpinLockAcquire(&VTd.PciAccess[index], ACCESS_SITE(998));
    const u32 value = PortRead(bus, device, function, offset, size);
    SpinLockRelease(&VTd.PciAccess[index], ACCESS_SITE(1004));
    return value;
}

void VTdPciWriteBdf(u32 index, u32 bus, u32 device, u32 function, u32 offset, u32 value, u32 size)
{
    SpinLockAcquire(&VTd.PciAccess[index], ACCESS_SITE(1026));
    PortWrite(bus, device, function, offset, value, size);
    SpinLockRelease(&VTd.PciAccess[index], ACCESS_SITE(1032));
}

u32 VTdHostIn(u16 port, u32 size) { return size == 1 ? HwIn8(port) : size == 2 ? HwIn16(port) : HwIn32(port); }

void VTdHostOut(u16 port, u32 size, u32 value)
{
    if (size == 1)
        HwOut8(port, (u8)value);
    else if (size == 2)
        HwOut16(port, (u16)value);
    else
        HwOut32(port, value);
}

// Searches the guest's copy, not the real device, so capabilities hidden at set-up are not found
// under their former id.
u32 VTdFindCapability(const PCIDevice_t* dev, u8 id)
{
    return WalkCapabilities(dev, [id](u32, u8 found) { return found == id; });
}

u32 VTdGetBarSize(PCIDevice_t* dev, u32 bar)
{
    const u32 index = VTdIndexOf(dev);
    // Covers both an unknown device and a match on an unused slot.
    if (index >= VTd.uDevices)
        return 0;
    const API_VTD_DEVICE& e = Entry(index);
    if (bar == PCI_ROM_BAR_INDEX)
        return e.uRomPresent ? e.uRomSize : 0;
    if (bar >= e.uBarCount || bar >= VTD_MAX_BARS)
        return 0;
    // A BAR without a size after a 64-bit memory BAR (low bits 100) is that BAR's upper half,
    // which differs from an absent BAR of size 0.
    if (!e.Bars[bar].uSize && bar > 0 && (dev->ConfSpace[PCI_BAR0 + 4 * (bar - 1)] & 7) == 4)
        return PCI_NOT_A_BAR;
    return e.Bars[bar].uSize;
}

} // namespace Mon
