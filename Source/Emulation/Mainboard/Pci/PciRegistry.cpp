// The PCI registry: the functions, the common read and write rules of
// their configuration spaces, and the helpers with which a function moves
// its ports and MMIO windows.
//
// The registry takes no lock: records are never moved or removed once the
// guest runs, so a lookup racing a registration sees the old or the new
// count.
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Std/Runtime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mmio.h"

// Guest accesses to configuration space arrive through ports 0xCF8/0xCFC or the memory-mapped
// window; both paths look up a record in g_PciBus by bus, device and function and end in
// pci_config_read or pci_config_write. A write is then sorted by offset: command and status have
// their own rules, BARs go to pci_handle_bars_write, and the rest goes to the device model or to
// the MSI, MSI-X and masked-write defaults. Models learn of decode changes through ResourceChanged
// and move their windows with the relocate helpers. PciChipsetInit must run before any
// registration because it clears the shared state.
#define MON_SOURCE_FILE "Emulation\\Mainboard\\PCI"

namespace Mon {

PciBusState g_PciBus;

namespace {

// Added to TreeCode at each registration, so after PciChipsetInit the first function gets Self
// 0x138F6 and the second 0x271EC. The codes are nonzero, which keeps them apart from the Bridge
// value 0 of a function with no parent.
constexpr u32 TREE_CODE_STEP = 0x138F6;
constexpr u32 HIGHEST_WINDOW_BUS = 15;

PciBusState& Bus() { return g_PciBus; }

// Written as a subtraction because offset + size could wrap: offset 0xFFFFFFFF with size 4 would
// sum to 3 and seem to fit.
bool InSpace(u32 offset, u32 size) { return offset < PCI_CONF_SPACE_SIZE && size <= PCI_CONF_SPACE_SIZE - offset; }

// Registry defaults of a new record, before the device model's header.
void FillDefaults(PCIDevice_t* dev)
{
    memset(dev, 0, sizeof *dev);
    // A set mask bit means read-only, so a register stays closed to the guest until a mask opens
    // it.
    memset(dev->ROmsk, 0xFF, sizeof dev->ROmsk);
    // Covers command and status together. The low half 0xF880 leaves command bits 0-6 and 8-10
    // writable; the high half 0x06FF leaves status bits 8 and 11-15, which StatusWrite treats as
    // clearable.
    PciMaskSet(dev, PCI_COMMAND, 0x06FFF880, 4);
    memset(dev->ROmsk + PCI_BAR0, 0, PCI_BAR_END - PCI_BAR0);
    PciMaskSet(dev, PCI_ROM_BAR, 0, 4);
    dev->ROmsk[PCI_INTERRUPT_LINE] = 0;
    PciMaskSet(dev, 0x3E, 0x0FA0, 2);
    // Defaults only: the header the device model writes afterwards may replace both subsystem
    // identifiers.
    PciConfSet(dev, PCI_SUBSYSTEM_VENDOR, PciGetConfiguredId(1), 2);
    PciConfSet(dev, PCI_SUBSYSTEM_ID, PciGetConfiguredId(4), 2);
}

void ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    if (dev->Ops.ResourceChanged)
        dev->Ops.ResourceChanged(dev, event, enabled);
}

// The command register's decode bits changed: the events in their order.
void CommandWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    // Taken before anything is stored, since the events below depend on the difference between the
    // old and the new value.
    const u32 stored = PciCommandOf(dev);
    // The device is told what the register will hold: its read-only bits
    // keep their value whatever the write gave them.
    const u32 readOnly = dev->ROmsk[offset] | (u32)dev->ROmsk[offset + 1] << 8;
    const u32 written = (stored & readOnly) | (*data & ~readOnly);
    if (dev->Ops.ResourceChanged) {
        // Only bits that really flip raise events. With 0x0003 stored and 0x0007 written, the
        // difference is 4, so just the bus-master event is sent, with value 1.
        const u32 changed = stored ^ written;
        if (changed & PCI_COMMAND_IO)
            ResourceChanged(dev, PCI_EVENT_IO, written & PCI_COMMAND_IO);
        if (changed & PCI_COMMAND_MEMORY) {
            const u32 memory = (written >> 1) & 1;
            ResourceChanged(dev, PCI_EVENT_MEMORY, memory);
            // The ROM decodes only when memory decoding is on and bit 0 of its own BAR is set, so
            // turning memory on still reports 0 for a disabled ROM.
            ResourceChanged(dev, PCI_EVENT_ROM, memory ? dev->ConfSpace[PCI_ROM_BAR] & 1 : 0);
            if (dev->msix.table)
                msix_map_table(dev, memory);
        }
        if (changed & PCI_COMMAND_MASTER)
            ResourceChanged(dev, PCI_EVENT_BUS_MASTER, (written >> 2) & 1);
    }
    // Stored after the events, so a handler that reads the command register still sees the old
    // value. The length is cut to 2 because the upper half of a dword write falls on status, where
    // a one clears a bit instead of setting it.
    pci_write_masked(dev, offset, data, size < 2 ? size : 2);
}

// Writable status bits are write-one-to-clear.
void StatusWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    const u32 length = size < 2 ? size : 2;
    // Bits open to clearing. With the default mask 0x06FF this is 0xF900, so writing 0xFFFF over a
    // status of 0x2010 leaves 0x0010.
    const u32 mask = 0xFFFF & ~(u32)(dev->ROmsk[offset] | dev->ROmsk[offset + 1] << 8);
    const u32 clear = *data & mask & (length == 1 ? 0xFF : 0xFFFF);
    PciConfSet(dev, offset, PciConfRead(dev, offset, length) & ~clear, length);
}

bool IsBarOffset(u32 offset) { return (offset >= PCI_BAR0 && offset < PCI_BAR_END) || offset == PCI_ROM_BAR; }

// The function the configuration address names, or null when decoding is
// off or nothing is there.
PCIDevice_t* AddressedDevice()
{
    // Bit 31 is the decode enable. The mask then drops the register number, leaving bus, device
    // and function for the lookup.
    const u32 confadd = Bus().Confadd;
    if (!(confadd & 0x80000000))
        return nullptr;
    return PciFindDevice(confadd & PCI_BDF_MASK);
}

// Gives the window's pages no host memory, as their contents are produced by PCIeMemRead and
// PCIeMemWrite.
u64 NoHostPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

// One page per function: 16 buses of 32 devices with 8 functions make 0x1000 pages.
// HIGHEST_WINDOW_BUS must change along with it.
constexpr u32 WINDOW_PAGES = 0x1000;        // buses 0-15
constexpr u32 WINDOW_RANGE_TYPE = PHY_MEM_TYPE_PCI_WINDOW;
// Bytes, words and dwords: the dispatcher cuts a wider access, and one that
// crosses an element, into these.
constexpr u8 WINDOW_SIZES = MMIO_SIZE_1 | MMIO_SIZE_2 | MMIO_SIZE_4;
PhyPageInfo g_PciWindowPageInfo[WINDOW_PAGES];

} // namespace

// --- the configuration mechanism's ports ---

IoPortStatus PCIeRead(u16 port, u32 size, u64 count, void* data, void*)
{
    // Repeated string accesses are handed back as unsupported; the code below moves a single
    // element.
    if (count != 1) {
        if (LogLevelOn(3))
            OutputToLog(3, "PCIeRead with uCount != 1: uCount = %d", (i32)count);
        return IOPORT_UNSUPPORTED;
    }
    if (size > 4) {
        if (LogLevelOn(3))
            OutputToLog(3, "PCIeRead with uDataSize > 4: uDataSize = %d", size);
        // The answer is a 4-byte value, so a longer copy would read past it.
        size = 4;
    }
    // All ones is what a read finds when decoding is off or no function answers, which is how
    // guests detect an empty slot.
    u32 value = 0xFFFFFFFF;
    if (port == 0xCF8) {
        value = Bus().Confadd;
    } else if (PCIDevice_t* dev = AddressedDevice()) {
        // The port's distance from 0xCFC selects the byte within the dword. With address
        // 0x80001004, a 2-byte read of port 0xCFE reaches offset 6 of device 0:2:0. This path
        // reaches the first 256 bytes only.
        value = pci_config_read(dev, (Bus().Confadd & 0xFC) + (port - 0xCFC), size);
    }
    memcpy(data, &value, size);
    return IOPORT_DONE;
}

IoPortStatus PCIeWrite(u16 port, u32 size, u64 count, void* data, void*)
{
    if (count != 1) {
        if (LogLevelOn(3))
            OutputToLog(3, "PCIeWrite with uCount != 1: uCount = %d", (i32)count);
        return IOPORT_UNSUPPORTED;
    }
    u32 value = 0;
    // Copied into a zeroed value, so the bytes a narrow write does not supply are zero for the
    // code that follows.
    memcpy(&value, data, size < 4 ? size : 4);
    if (port == 0xCF8) {
        Bus().Confadd = value;
    } else if (PCIDevice_t* dev = AddressedDevice()) {
        pci_config_write(dev, (Bus().Confadd & 0xFC) + (port - 0xCFC), &value, size < 4 ? size : 4);
    }
    return IOPORT_DONE;
}

IoPortStatus PCIeRstCntlRead(u16, u32 size, u64, void* data, void*)
{
    const u32 value = Bus().RST_CNTL;
    memcpy(data, &value, size < 4 ? size : 4);
    return IOPORT_DONE;
}

// A CPU-only reset (bit 2 without bits 1 and 3) has nothing to reset here
// that the system reset would not: it is logged and otherwise ignored.
IoPortStatus PCIeRstCntlWrite(u16, u32, u64, void* data, void*)
{
    // Bits 1 to 3 are kept for reading back. Writing 0x02 only stores it, 0x06 asks for a system
    // reset, and any value with bit 3 does so by itself.
    const u8 value = *(const u8*)data & 0x0E;
    Bus().RST_CNTL = value;
    if (value & 0x8) {
        OutputToLog(0, "PANIC@114.1");
        SendResetRequest("PCI");
    } else if ((value & 0x6) == 0x6) {
        OutputToLog(0, "PANIC@114.2");
        SendResetRequest("PCI");
    } else if (value & 0x4) {
        OutputToLog(0, "PCIeRstCntlWrite: CPU reset alone is not supported (0x%x)", value);
    }
    return IOPORT_DONE;
}

// --- configuration space bytes ---

u32 PciConfRead(const PCIDevice_t* dev, u32 offset, u32 size)
{
    // Reads the stored bytes without asking the device model; an access outside the space, or
    // wider than 4 bytes, yields 0. Guest reads go through pci_config_read instead.
    u32 value = 0;
    if (size <= 4 && InSpace(offset, size))
        memcpy(&value, dev->ConfSpace + offset, size);
    return value;
}

// Ignores the read-only mask, so the monitor can set bits the guest cannot. Guest data belongs in
// pci_write_masked. An access out of range is dropped silently.
void PciConfSet(PCIDevice_t* dev, u32 offset, u32 value, u32 size)
{
    if (size <= 4 && InSpace(offset, size))
        memcpy(dev->ConfSpace + offset, &value, size);
}

// Replaces the mask bytes outright: ones lock bits, zeros open them to pci_write_masked.
void PciMaskSet(PCIDevice_t* dev, u32 offset, u32 mask, u32 size)
{
    if (size <= 4 && InSpace(offset, size))
        memcpy(dev->ROmsk + offset, &mask, size);
}

// --- the registry ---

PCIDevice_t* PciFindDevice(u32 bdf)
{
    PciBusState& bus = Bus();
    // Pairs with the release store in PCIeDeviceOn: a record counted here already has its
    // defaults, Address and Self.
    const u32 count = __atomic_load_n(&bus.DevicesCounter, __ATOMIC_ACQUIRE);
    for (u32 i = 0; i < count && i < PCI_MAX_DEVICES; i++)
        if ((bus.Devices[i].Address & PCI_BDF_MASK) == (bdf & PCI_BDF_MASK))
            return &bus.Devices[i];
    return nullptr;
}

PCIDevice_t* PciDeviceAt(u32 index) { return index < Bus().DevicesCounter ? &Bus().Devices[index] : nullptr; }

// Appends a record for the address and returns it, or null when the address is taken, the table is
// full or the interrupt pin has no route. Callers must check for null. A pin of 0 or a null irq
// skips the routing altogether.
PCIDevice_t* PCIeDeviceOn(const PciDeviceOps* ops, u32 bdf, u32 pin, DevIrqInfo* irq)
{
    PciBusState& bus = Bus();
    bdf &= PCI_BDF_MASK;
    PCIDevice_t* dev = PciFindDevice(bdf);
    if (dev) {
        OutputToLog(0, "PCIeDeviceOn: [%u:%u:%u] is taken already: refused", PciBusOf(bdf), PciDeviceOf(bdf),
                    PciFunctionOf(bdf));
        return nullptr;
    }
    if (bus.DevicesCounter >= PCI_MAX_DEVICES) {
        OutputToLog(0, "Too many devices on bus (%u) when registering device (0x%x)", bus.DevicesCounter, bdf);
        OutputToLog(0, "Error plugging PCI device [%u:%u:%u] in", PciBusOf(bdf), PciDeviceOf(bdf), PciFunctionOf(bdf));
        return nullptr;
    }
    // Just a warning: registration goes on, and the function can still be reached through ports
    // 0xCF8 and 0xCFC.
    if (PciBusOf(bdf) > HIGHEST_WINDOW_BUS)
        OutputToLog(0, "PCIeDeviceOn: DevBusNum %d > %d. PCIE Cfg Space will not be accessible.", PciBusOf(bdf),
                    HIGHEST_WINDOW_BUS);
    dev = &bus.Devices[bus.DevicesCounter];
    FillDefaults(dev);
    dev->Address = bdf;
    dev->Bridge = 0;
    bus.TreeCode += TREE_CODE_STEP;
    dev->Self = bus.TreeCode;
    // Published only after the address is in place, so a concurrent lookup cannot match a
    // half-cleared record.
    __atomic_store_n(&bus.DevicesCounter, bus.DevicesCounter + 1, __ATOMIC_RELEASE);
    dev->VectorCount = 1;
    // Points into the record itself, so a record copied elsewhere would still refer to the old
    // one's storage.
    dev->VectorAffinity = dev->VectorAffinityInline;
    // The table is copied, so the caller's need not outlive this call; null gives a function whose
    // hooks are all unset.
    dev->Ops = ops ? *ops : PciDeviceOps{};
    dev->IrqInfo = irq;
    if (pin && irq) {
        const PciIrqRoute* route = pci_find_irq_route(PciBusOf(bdf), PciDeviceOf(bdf), pin);
        if (!route) {
            OutputToLog(0, "Can't find IRQ routing information for dev [%u:%u:%u]", PciBusOf(bdf), PciDeviceOf(bdf),
                        PciFunctionOf(bdf));
            // Undoes the registration. The record is the last one, so lowering the count is enough
            // and no other record moves. TreeCode is not wound back, so its code is not handed out
            // again.
            memset(dev, 0, sizeof *dev);
            __atomic_store_n(&bus.DevicesCounter, bus.DevicesCounter - 1, __ATOMIC_RELEASE);
            return nullptr;
        }
        irq->PicInt = route->uPicIrq;
        irq->ApicInt = route->uApicPin;
        DevIrqRegister(irq, DEVIRQ_LEVEL);
        // Written straight to the space because the default mask makes the pin register read-only.
        dev->ConfSpace[PCI_INTERRUPT_PIN] = (u8)pin;
        dev->ConfSpace[PCI_INTERRUPT_LINE] = (u8)route->uPicIrq;
    }
    return dev;
}

// Swaps the pointer only: no route is looked up and the interrupt is not registered here.
void pci_set_irq_info(PCIDevice_t* dev, DevIrqInfo* irq) { dev->IrqInfo = irq; }

u32 pci_write_masked(PCIDevice_t* dev, u32 offset, const void* data, u32 length)
{
    if (!InSpace(offset, length))
        return 0;
    const u8* in = (const u8*)data;
    for (u32 i = 0; i < length; i++) {
        const u8 mask = dev->ROmsk[offset + i];
        // Mixes old and new bit by bit: with mask 0xF0, stored 0x12 and written 0xFF, the result
        // is 0x1F.
        dev->ConfSpace[offset + i] = (u8)((dev->ConfSpace[offset + i] & mask) | (in[i] & ~mask));
    }
    return length;
}

u32 pci_config_read(PCIDevice_t* dev, u32 offset, u32 size)
{
    // Odd sizes such as 3, and accesses crossing the end of the space, read as all ones, like an
    // absent function.
    if ((size != 1 && size != 2 && size != 4) || !InSpace(offset, size))
        return 0xFFFFFFFF;
    u32 value = PciConfRead(dev, offset, size);
    // The hook may replace the value, but for BARs of ordinary functions the stored bytes stand.
    // Bridges keep other registers at those offsets, so theirs are passed on.
    if (dev->Ops.ConfigRead && (PciIsBridge(dev) || !IsBarOffset(offset)))
        dev->Ops.ConfigRead(dev, offset, &value, size);
    return value;
}

void pci_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (size == 0 || size > 4 || !InSpace(offset, size))
        return;
    // Command and status are stored here, yet control goes on, so a model with a ConfigWrite hook
    // also sees the write, after the register has changed.
    if (offset == PCI_COMMAND)
        CommandWrite(dev, offset, data, size);
    else if (offset == PCI_STATUS)
        StatusWrite(dev, offset, data, size);
    // BAR writes end here and do not reach the ConfigWrite hook. On a bridge part of this range
    // holds bus numbers and forwarding windows, which need the bridge's own handler.
    if (!PciIsBridge(dev) && IsBarOffset(offset)) {
        pci_handle_bars_write(dev, offset, data, size);
        return;
    }
    if (offset == PCI_INTERRUPT_LINE)
        dev->ConfSpace[PCI_INTERRUPT_LINE] = (u8)*data;
    if (dev->Ops.ConfigWrite)
        dev->Ops.ConfigWrite(dev, offset, data, size);
    else if (offset >= PCI_DEVICE_SPECIFIC)
        pci_handle_config_write(dev, offset, data, size);
}

void pci_handle_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    // MSI is asked first, then MSI-X; a nonzero return means the write was taken. What neither
    // claims is stored under the read-only mask.
    if (pci_msi_config_write(dev, offset, data, size))
        return;
    if (msix_handle_config_write(dev, offset, data, size))
        return;
    pci_write_masked(dev, offset, data, size);
}

void pci_send_address_request(u32 api, u32* high, u64 count, const u32* values)
{
    // The high half comes from the value saved earlier, unless the guest wrote both halves at
    // once. The saved half is cleared so that a later request cannot reuse it.
    u32 request[2] = {values[0], *high};
    *high = 0;
    if (count > 1)
        request[1] = values[1];
    SendApiRequest(api, request, sizeof request, 0);
}

bool pci_relocate_ports(const char* owner, u32 enable, u32* currentBase, u32 newBase, const IoPortClaim* claims,
                        u32 claimCount)
{
    // Disabling counts as a move to base 0, so one path releases the ports in both cases.
    const u32 base = enable ? newBase : 0;
    // All old ports are released before any new one is claimed, so a move that overlaps itself,
    // such as 0xC000 to 0xC010, does not collide with its own claims.
    if (*currentBase && *currentBase != base) {
        for (u32 i = 0; i < claimCount; i++)
            IoPortMoveClaim(owner, claims[i], *currentBase + claims[i].uFirst, 0);
        *currentBase = 0;
    }
    if (!base || *currentBase == base)
        return true;
    for (u32 i = 0; i < claimCount; i++) {
        if (!IoPortMoveClaim(owner, claims[i], 0, base + claims[i].uFirst)) {
            // Gives back the claims already placed. The old ports are not restored: currentBase
            // stays 0, and a later call starts afresh.
            for (u32 j = 0; j < i; j++)
                IoPortMoveClaim(owner, claims[j], base + claims[j].uFirst, 0);
            return false;
        }
    }
    *currentBase = base;
    return true;
}

void pci_relocate_mmio(const char* owner, u32 enable, u64* currentBase, u64 newBase, const MmioClaim& claim,
                       u32 rangeType, PhyPageInfo* pageInfo, PhyMemMapPageFn pageToHost)
{
    // The old window goes first; otherwise the overlap check below would meet it when the new
    // place overlaps the old one.
    if (*currentBase && (!enable || *currentBase != newBase)) {
        MmioReleaseRange(owner, *currentBase, claim.uSize);
        PhyMemRemoveGuestPhyPagesRange((u32)(*currentBase >> PAGE_SHIFT));
        *currentBase = 0;
    }
    if (enable && newBase && *currentBase != newBase) {
        const u32 first = (u32)(newBase >> PAGE_SHIFT);
        // Rounded up to whole pages: with 4 KB pages, a claim of 0x1001 bytes takes two.
        const u32 pages = (u32)((claim.uSize + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (!PciWindowPlaceable(newBase, pages))
            return;
        PhyMemCreateGuestPhyPagesRangeEx(first, pages, rangeType, PHY_NO_SWAP, pageInfo, pageToHost, nullptr, 0);
        // The page range is removed again if the claim fails, and currentBase stays 0. The
        // function returns nothing, so a caller learns of failure from currentBase.
        if (!MmioMoveClaim(owner, claim, 0, newBase)) {
            PhyMemRemoveGuestPhyPagesRange(first);
            return;
        }
        *currentBase = newBase;
    }
}

bool PciWindowPlaceable(u64 base, u32 pages)
{
    // The page number is checked in 64 bits before the cast, which would otherwise cut it and test
    // the wrong place.
    if ((base >> PAGE_SHIFT) <= 0xFFFFFFFFull && !PhyMemRangeOverlaps((u32)(base >> PAGE_SHIFT), pages))
        return true;
    OutputToLog(0, "[PCI] window of %u pages at 0x%llx meets guest memory or another window: not mapped", pages, base);
    return false;
}

void pci_bridge_forward_event(PCIDevice_t* bridge, u32 event, u32 value)
{
    for (u32 i = 0; i < Bus().DevicesCounter; i++) {
        PCIDevice_t* child = &Bus().Devices[i];
        // Matches direct children only, by the bridge's Self code, which stays the same when bus
        // numbers change.
        if (child->Bridge == bridge->Self && child->Ops.ResourceChanged)
            child->Ops.ResourceChanged(child, event, value);
    }
}

void pci_bridge_set_secondary_bus(u32 treeCode, u32 bus)
{
    for (u32 i = 0; i < Bus().DevicesCounter; i++) {
        PCIDevice_t* child = &Bus().Devices[i];
        // Only bits 16-23 change: address 0x010800 moved to bus 5 becomes 0x050800, and
        // PciFindDevice finds it there from then on.
        if (child->Bridge == treeCode)
            child->Address = (child->Address & ~0xFF0000u) | (bus & 0xFF) << 16;
    }
}

void pci_get_vector_irq(PCIDevice_t* dev, u32 vector, u16* irq)
{
    if (!irq)
        return;
    // A vector beyond the count falls back to entry 0, so with one vector, asking for vector 5
    // gives the first one's interrupt.
    if (dev->VectorCount == 0)
        *irq = 0;
    else
        *irq = (u16)dev->VectorAffinity[vector < dev->VectorCount ? vector : 0];
}

// --- the memory-mapped window ---

void PCIeMemAssign(u64 base)
{
    // Does not record the base: the caller keeps NorthBase in step, since WindowFunction measures
    // addresses from it.
    OutputToLog(0, "PCIeMemAssign to 0x%llx", base);
    const u32 first = (u32)(base >> PAGE_SHIFT);
    PhyMemCreateGuestPhyPagesRangeEx(first, WINDOW_PAGES, WINDOW_RANGE_TYPE, PHY_NO_SWAP, g_PciWindowPageInfo,
                                     NoHostPage, nullptr, 0);
    MmioClaimRange(PCI_OWNER, {.uBase = base, .uSize = (u64)WINDOW_PAGES * PAGE_SIZE, .uReadSizes = WINDOW_SIZES,
                               .uWriteSizes = WINDOW_SIZES, .uKey = IOMEM_TYPE_PCI_WINDOW, .pfnRead = PCIeMemRead,
                               .pfnWrite = PCIeMemWrite, .pContext = nullptr});
}

void PCIeMemUnassign(u64 base)
{
    // Undoes PCIeMemAssign in reverse order and must be given the same base.
    MmioReleaseRange(PCI_OWNER, base, (u64)WINDOW_PAGES * PAGE_SIZE);
    PhyMemRemoveGuestPhyPagesRange((u32)(base >> PAGE_SHIFT));
}

// The function of a window address, or null (also for an access racing a
// move of the window).
PCIDevice_t* WindowFunction(u64 address)
{
    // An address below the base wraps to a huge number and fails the same test as one past the
    // end. Page 0x108 names bus 1, device 1, function 0.
    const u64 rel = (address - Bus().NorthBase) >> PAGE_SHIFT;
    return rel < WINDOW_PAGES ? PciFindDevice(PciBdf((u32)rel >> 8, ((u32)rel >> 3) & 31, (u32)rel & 7)) : nullptr;
}

void PCIeMemRead(u64 address, u32 size, void* data, void*)
{
    PCIDevice_t* dev = WindowFunction(address);
    // The offset within the page covers all 4 KB of a function's space, beyond the 256 bytes the
    // ports reach.
    const u32 value = dev ? pci_config_read(dev, (u32)(address & (PAGE_SIZE - 1)), size) : 0xFFFFFFFF;
    memcpy(data, &value, size);
}

void PCIeMemWrite(u64 address, u32 size, void* data, void*)
{
    PCIDevice_t* dev = WindowFunction(address);
    if (!dev)
        return;
    u32 value = 0;
    memcpy(&value, data, size);
    pci_config_write(dev, (u32)(address & (PAGE_SIZE - 1)), &value, size);
}

// --- start-up, resume and the dump ---

void PciChipsetInit()
{
    PciBusState& bus = Bus();
    memset(&bus, 0, sizeof bus);
    bus.DevicesCounter = 0;
    PciChipsetFunctionsInit();
    // Address 0 is 0:0:0, the host bridge; its absence is logged but does not stop the start.
    if (PciFindDevice(0))
        OutputToLog(0, "Chipset Type i%i, %i CPU(s)", (i32)MonState.Param.uChipset, (i32)MonState.SmpData.uVcpuCount);
    else
        OutputToLog(0, "Unable to find host bridge at init");
}

namespace {

constexpr u32 PCI_CACHE_LINE_SIZE = 0x0C;
constexpr u32 PCI_LATENCY_TIMER = 0x0D;
// Ones clear status bits, so this clears every one the function's mask leaves writable.
constexpr u32 PCI_STATUS_ALL = 0xFFFF;
constexpr u32 MSI_ENABLE = 0x0001;
constexpr u32 MSIX_ENABLE_AND_MASK = 0xC000;

// A write as the guest would make it, so that the function's own rules
// and events apply.
void GuestWrite(PCIDevice_t* dev, u32 offset, u32 value, u32 size) { pci_config_write(dev, offset, &value, size); }

} // namespace

// What a machine reset takes from every function: decoding and bus mastering
// (the function is told, as by a guest write), error status, the BARs and
// the expansion ROM BAR, cache line size and latency timer, MSI and MSI-X.
// The bridges are the chipset's and go with it. Hard-wired bits keep their values through the
// functions' write rules. The interrupt line has no reset value: it keeps
// what the firmware wrote. The chipset's own registers follow.
void PciMachineReset()
{
    PciBusState& bus = Bus();
    for (u32 i = 0; i < bus.DevicesCounter && i < PCI_MAX_DEVICES; i++) {
        PCIDevice_t* dev = &bus.Devices[i];
        if (PciIsBridge(dev))
            continue;
        GuestWrite(dev, PCI_STATUS, PCI_STATUS_ALL, 2);
        // Comes before the BARs: the model is told to drop its ports and memory first, so the BARs
        // are cleared with decoding off.
        GuestWrite(dev, PCI_COMMAND, 0, 2);
        for (u32 offset = PCI_BAR0; offset < PCI_BAR_END; offset += 4)
            GuestWrite(dev, offset, 0, 4);
        GuestWrite(dev, PCI_ROM_BAR, 0, 4);
        GuestWrite(dev, PCI_CACHE_LINE_SIZE, 0, 1);
        GuestWrite(dev, PCI_LATENCY_TIMER, 0, 1);
        // Message control sits 2 bytes into the capability. It is read back and rewritten so that
        // just the enable bit is dropped; an offset of 0 means there is no such capability.
        if (const u32 cap = dev->msi.cap_off)
            GuestWrite(dev, cap + 2, PciConfRead(dev, cap + 2, 2) & ~MSI_ENABLE, 2);
        if (const u32 cap = dev->msix.cap_off)
            GuestWrite(dev, cap + 2, PciConfRead(dev, cap + 2, 2) & ~MSIX_ENABLE_AND_MASK, 2);
    }
    // With bit 31 clear, data port reads give all ones until the guest writes a new address.
    bus.Confadd = 0;
    bus.RST_CNTL = 0;
    PciChipsetMachineReset();
}

void PciBeforeResume()
{
    for (u32 i = 0; i < Bus().DevicesCounter; i++)
        msix_free_table(&Bus().Devices[i]);
    if (Bus().NorthBase) {
        PCIeMemUnassign(Bus().NorthBase);
        Bus().NorthBase = 0;
    }
}

void PciAfterResume()
{
    for (u32 i = 0; i < Bus().DevicesCounter; i++) {
        PCIDevice_t* dev = &Bus().Devices[i];
        // Skips an empty record. Address 0 alone is not enough, as the host bridge has it too, but
        // with a vendor identifier.
        if (!dev->Address && !PciConfRead(dev, PCI_VENDOR_ID, 4))
            continue;
        pci_load_msi_cap(dev);
        const u16 command = PciCommandOf(dev);
        if (dev->msix.table) {
            msix_reroute_vectors(dev);
            msix_map_table(dev, (command & PCI_COMMAND_MEMORY) ? 1 : 0);
        }
        // Replays the event a guest write would have caused, so the model claims its ports again;
        // models flagged as handling their own are left out.
        if ((command & PCI_COMMAND_IO) && !(dev->Ops.uResumeFlags & PCI_RESUME_OWN_PORTS))
            ResourceChanged(dev, PCI_EVENT_IO, 1);
        if ((command & PCI_COMMAND_MEMORY) && !(dev->Ops.uResumeFlags & PCI_RESUME_OWN_MEMORY))
            ResourceChanged(dev, PCI_EVENT_MEMORY, 1);
    }
    if (Bus().NorthBase) {
        // Set before the window is claimed, because accesses are decoded relative to NorthBase.
        Bus().NorthBase = PCI_WINDOW_BASE;
        PCIeMemAssign(PCI_WINDOW_BASE);
    }
}

void pci_dump_devices()
{
    OutputToLogNoFlags("============ pci (%u devs) ============", Bus().DevicesCounter);
    for (u32 i = 0; i < Bus().DevicesCounter; i++) {
        const PCIDevice_t* dev = &Bus().Devices[i];
        const u16 command = PciCommandOf(dev);
        const bool msi = dev->CapFlags & PCI_CAP_FLAG_MSI, msix = dev->CapFlags & PCI_CAP_FLAG_MSIX;
        const bool msiOn = msi && (dev->msi.ctrl_reg & 1), msixOn = msix && (dev->msix.ctrl_reg & MSIX_CTRL_ENABLE);
        OutputToLogNoFlags("%02x:%02x:%02x (%04x:%04x) CMD %04x, Io %s Mem %s BusMaster %s; MSI %s:%s, MSIX %s:%s",
                           PciBusOf(dev->Address), PciDeviceOf(dev->Address), PciFunctionOf(dev->Address),
                           PciConfRead(dev, PCI_VENDOR_ID, 2), PciConfRead(dev, PCI_DEVICE_ID, 2), command,
                           (command & PCI_COMMAND_IO) ? "ON " : "OFF", (command & PCI_COMMAND_MEMORY) ? "ON " : "OFF",
                           (command & PCI_COMMAND_MASTER) ? "ON " : "OFF", msi ? "supported" : "---no--- ",
                           msiOn ? "enabled" : "-------", msix ? "supported" : "---no--- ",
                           msixOn ? "enabled" : "-------");
        // One detailed dump per function; MSI-X is preferred when both are enabled.
        if (msixOn)
            msix_dump_state(dev);
        else if (msiOn)
            pci_dump_msi(dev);
    }
}

} // namespace Mon
