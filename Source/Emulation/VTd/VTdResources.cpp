// The real resources of a passed-through function where the guest programs
// them: I/O BARs as port ranges performed on the host's ports, memory BARs
// and the expansion ROM as guest-physical windows onto the device's pages
// (moved by a DPC), identity windows of a display controller, and the one
// request that has the host map guest RAM for the device's DMA.
#include "Core/HostLink/Dpc.h"
#include "Emulation/IoPorts.h"
#include "Emulation/VTd/VTd.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Std/Runtime.h"

// Makes the device's real ports and pages appear where the guest's BARs point.
// _VTdRestoreResources receives the decode events: port ranges move at once, while memory and ROM
// changes are only noted in uMapRequest and carried out by MapDevice from the DPC. A window holds
// no page addresses of its own; its type encodes device and BAR, and WindowPage computes the host
// page from them on demand. uGuestBase and uRomGuestBase record what is installed, with 0 for
// nothing, and decide whether a later request has to move or remove it.
#define MON_SOURCE_FILE "Emulation\\VTd\\VTd"

namespace Mon {

namespace {

constexpr u32 WINDOW_FLAGS = 0x80;
constexpr u32 PAGE_WRITE_PROTECT = 2;
// A BAR above 32 MB gets no identity window.
constexpr u32 IDENTITY_MAX_BYTES = 0x2000000;

API_VTD_DEVICE& Entry(u32 index) { return VTd.pApiVtd->Devices[index]; }

// Accepts both kinds of window, since 0xFA000000 contains all the bits of 0xD0000000: 0xFA000102 &
// 0xD0000000 is again 0xD0000000.
bool IsWindowType(u32 type) { return (type & VTD_WINDOW_TYPE_BITS) == VTD_WINDOW_TYPE_BITS; }

// An I/O BAR's ports go to the host's ports in every size; a BAR the host
// sized beyond the port space is cut to it.
void IoDecode(u32 index, PCIDevice_t* dev, u32 on)
{
    API_VTD_DEVICE& e = Entry(index);
    for (u32 j = 0; j < e.uBarCount && j < VTD_MAX_BARS; j++) {
        API_VTD_BAR& bar = e.Bars[j];
        if (!bar.uSize || !bar.uIsIo)
            continue;
        const IoPortClaim claim = PortRange(0, bar.uSize < 0xFFFF ? bar.uSize : 0xFFFF, IOPORT_SIZES_ALL, VTdIoRead,
                                            VTdIoWrite);
        // The two low bits of an I/O BAR are flags and port numbers have 16 bits, so a register
        // value of 0xC001 gives base 0xC000.
        const u32 base = on ? PciConfRead(dev, PCI_BAR0 + 4 * j, 4) & ~3u & 0xFFFF : 0;
        // The call is handed the address of uGuestBase, the same field IoBarOf searches when a
        // port access arrives.
        pci_relocate_ports(VTD_OWNER, on, &bar.uGuestBase, base, &claim, 1);
    }
}

// The real BAR and ROM registers should still hold the host's programming.
void CheckHostRegisters(u32 index)
{
    // Differences are only logged; nothing is written to the device. Registers the host left at
    // zero are skipped.
    API_VTD_DEVICE& e = Entry(index);
    for (u32 j = 0; j < e.uBarCount && j < VTD_MAX_BARS; j++) {
        u32 host;
        memcpy(&host, e.HostConfig + PCI_BAR0 + 4 * j, 4);
        if (!host)
            continue;
        const u32 real = VTdPciReadLocked(index, PCI_BAR0 + 4 * j, 4);
        if (real != host)
            OutputToLog(0, "_VTdRestoreResources(%u)\tRestore 0x%x(0x%x) to 0x%x", index, real, j, host);
    }
    u32 rom;
    memcpy(&rom, e.HostConfig + PCI_ROM_BAR, 4);
    if (rom) {
        const u32 real = VTdPciReadLocked(index, PCI_ROM_BAR, 4);
        if (real != rom)
            OutputToLog(0, "_VTdRestoreResources(%u)\tRestore 0x%x(ROM) to 0x%x", index, real, rom);
    }
}

void SendRamIndex(u32 index)
{
    // Fills a table indexed by guest page number whose entries are host page numbers, then asks
    // the host to map it for the device. It covers guest pages below LOW_RAM_END, cut to what the
    // buffer holds.
    u64* ramIndex = (u64*)MonBufAllocRetry(RAM_INDX_MEMORY, 0);
    if (!ramIndex) {
        OutputToLog(0, "MonBufAlloc(RAM_INDX_MEMORY) failed");
        return;
    }
    const u32 ram = PhyMemRamPages();
    const u32 pages = ram < LOW_RAM_END ? ram : LOW_RAM_END;
    const u32 capacity = MonBufGetSize(RAM_INDX_MEMORY, 0) / sizeof(u64);
    const SwapPageInfo* records = PpRecords();
    for (u32 k = 0; k < pages && k < capacity; k++) {
        PhyMemRange* range = PhyMemFindRange(k);
        // A page in no known range has no swap index, and its entry becomes 0, as does that of a
        // page without a usable record.
        const u32 swap = range == &OutPhyMemRange ? PHY_NO_PAGE : PhyMemGetSwapIdx(k, range);
        ramIndex[k] = records && swap < PhyMemSwapPages() ? records[swap].uHostPage : 0;
    }
    u32 where;
    // The first four bytes of the record identify the function: bus 2, device 0, function 1 is
    // sent as 0x00010002 when the reserved byte is 0.
    memcpy(&where, &Entry(index), sizeof where);
    SendApiRequest(API_VTD_MAP_DEVICE, &where, sizeof where, 0);
    MonBufFree(RAM_INDX_MEMORY, 0);
}

// A guest-placed window that would meet RAM or another window is not
// created: the address stays uninstalled (0).
u32 CreateWindow(u32 address, u32 bytes, u32 type, u32 firstRecord)
{
    if (!PciWindowPlaceable(address, VTdPageCount(bytes)))
        return 0;
    // The window uses its own run of page records starting at firstRecord. Host pages are not
    // given here; VTdMemGetPage supplies them when a page is needed.
    PhyMemCreateGuestPhyPagesRangeEx(address >> PAGE_SHIFT, VTdPageCount(bytes), type, PHY_NO_SWAP,
                                     VTd.pPmi + firstRecord, VTdMemGetPage, VTdMemPutPage, WINDOW_FLAGS);
    return address;
}

void SetRomFlags(u32 address, u32 bytes, bool set)
{
    // The flags belong to the pages of an existing window, so they are set after it is created and
    // cleared before it is removed.
    const u32 first = address >> PAGE_SHIFT;
    for (u32 k = 0; k < VTdPageCount(bytes); k++) {
        if (set)
            PhyMemSetPageFlags(first + k, PAGE_WRITE_PROTECT);
        else
            PhyMemClearPageFlags(first + k, PAGE_WRITE_PROTECT);
    }
}

void MapDevice(u32 index)
{
    API_VTD_DEVICE& e = Entry(index);
    PCIDevice_t* dev = VTdGetPciDevice(index);
    // Memory BARs and the ROM are visible to the guest only while the Memory Space bit of its
    // command register is set; with it clear, whatever is installed is removed below.
    const u32 decoding = (PciCommandOf(dev) & PCI_COMMAND_MEMORY) ? 1 : 0;
    for (u32 j = 0; j < e.uBarCount && j < VTD_MAX_BARS; j++) {
        API_VTD_BAR& bar = e.Bars[j];
        if (!bar.uSize || bar.uIsIo)
            continue;
        if (decoding) {
            // The low four bits of a memory BAR are type flags: 0xF0000008 places the window at
            // 0xF0000000.
            const u32 address = PciConfRead(dev, PCI_BAR0 + 4 * j, 4) & ~0xFu;
            // A request can arrive without this BAR having moved; the window is then kept instead
            // of being torn down and rebuilt.
            if (address == bar.uGuestBase)
                continue;
            if (bar.uGuestBase)
                PhyMemRemoveGuestPhyPagesRange(bar.uGuestBase >> PAGE_SHIFT);
            // Device 2, BAR 1 gets type 0xD0000201. If the place is refused, 0 is stored, so the
            // next request tries again and no removal is attempted for a window that does not
            // exist.
            bar.uGuestBase =
                address ? CreateWindow(address, bar.uSize, VTD_WINDOW_TYPE + index * 0x100 + j, VTd.uiMemoryOffset[index][j])
                        : 0;
        } else if (bar.uGuestBase) {
            PhyMemRemoveGuestPhyPagesRange(bar.uGuestBase >> PAGE_SHIFT);
            bar.uGuestBase = 0;
        }
    }
    // A display controller's identity windows follow the same decode bit. This comes before the
    // ROM part, which may return early.
    if (dev->ConfSpace[PCI_CLASS_CODE] == 3 && VTd.bVideoMmio)
        VTdVgaMmmio(index, decoding);

    // A size of 0 stands for a function without a ROM, for which neither branch below touches a
    // window.
    const u32 size = e.uRomPresent ? e.uRomSize : 0;
    const u32 rom = PciConfRead(dev, PCI_ROM_BAR, 4);
    // The ROM needs its own enable bit as well as memory decoding, so clearing either one removes
    // the window.
    if (decoding && (rom & 1)) {
        const u32 address = rom & ~0xFFFu;
        if (address == e.uRomGuestBase || !size)
            return;
        if (e.uRomGuestBase) {
            SetRomFlags(e.uRomGuestBase, size, false);
            PhyMemRemoveGuestPhyPagesRange(e.uRomGuestBase >> PAGE_SHIFT);
        }
        e.uRomGuestBase =
            address ? CreateWindow(address, size, VTD_WINDOW_TYPE + index * 0x100 + VTD_ROM_BAR, VTd.uiRomOffset[index])
                    : 0;
        if (e.uRomGuestBase)
            SetRomFlags(address, size, true);
    } else if (e.uRomGuestBase && size) {
        SetRomFlags(e.uRomGuestBase, size, false);
        PhyMemRemoveGuestPhyPagesRange(e.uRomGuestBase >> PAGE_SHIFT);
        e.uRomGuestBase = 0;
    }
}

// The host page behind page `page` of a window, checked against the window.
u64 WindowPage(PhyMemRange* range, u32 page)
{
    // Type 0xD0000203 means device 2, BAR 3; with a host base of 0xF7A00000, page 5 of that window
    // is host page 0xF7A05. An index outside the tables stops the monitor, since the result would
    // be a host page that is not the device's.
    const u32 type = range->uType;
    if (!IsWindowType(type)) {
        OutputToLog(0, "VTdMemGetPage(0x%x) Invalid memory type!", type);
        MON_ABORT("PANIC@105.70(0x%x)", type);
    }
    const u32 index = (type >> 8) & 0xFF, bar = type & 0xFF;
    if (index >= VTd.uDevices) {
        OutputToLog(0, "VTdMemGetPage(0x%x) Invalid memory type!", type);
        MON_ABORT("PANIC@105.70(0x%x)", type);
    }
    const API_VTD_DEVICE& e = Entry(index);
    // 0xFF lies above every real BAR index, so the ROM can share the numbering; its base and size
    // come from separate fields.
    if (bar == VTD_ROM_BAR) {
        if (!e.uRomPresent)
            return 0;
        if (page >= VTdPageCount(e.uRomSize)) {
            OutputToLog(0, "VTdMemGetPage(%u) Page index very big!", page);
            MON_ABORT("PANIC@105.71(%u)", page);
        }
        return (u64)(e.uRomHostBase >> PAGE_SHIFT) + page;
    }
    if (bar >= VTD_MAX_BARS || page >= VTdPageCount(e.Bars[bar].uSize)) {
        OutputToLog(0, "VTdMemGetPage(%u) Page index very big!", page);
        MON_ABORT("PANIC@105.72(%u)", page);
    }
    return (u64)(e.Bars[bar].uHostBase >> PAGE_SHIFT) + page;
}

// The installed I/O range that holds port, or null.
const API_VTD_BAR* IoBarOf(u32 port)
{
    for (u32 i = 0; i < VTd.uDevices; i++) {
        const API_VTD_DEVICE& e = Entry(i);
        for (u32 j = 0; j < e.uBarCount && j < VTD_MAX_BARS; j++) {
            const API_VTD_BAR& bar = e.Bars[j];
            // The distance from the base is compared with the size, so no sum of base and size can
            // overflow.
            if (bar.uSize && bar.uIsIo && bar.uGuestBase <= port && port - bar.uGuestBase < bar.uSize)
                return &bar;
        }
    }
    return nullptr;
}

} // namespace

u32 _VTdRestoreResources(PCIDevice_t* dev, u32 what, u32 value)
{
    const u32 index = VTdIndexOf(dev);
    if (index >= VTd.uDevices)
        return 0;
    switch (what) {
    case PCI_EVENT_IO:
        IoDecode(index, dev, value);
        break;
    case PCI_EVENT_MEMORY:
    case PCI_EVENT_ROM: {
        // Each slot is a bit mask of device indexes, so device 3 sets 0x8. The remainder keeps the
        // slot inside the array, and the atomic OR lets several requests gather in one slot.
        const u32 vcpu = GetCurrentVcpuNumber() % VTD_MAX_VCPUS;
        __atomic_or_fetch(&VTd.uMapRequest[vcpu], 1u << index, __ATOMIC_SEQ_CST);
        // The bit is set before the DPC is queued, so the routine finds it when it runs. One
        // queued DPC serves the slots of all vCPUs.
        if (!DpcIsQueued(&VTd.MapDpc))
            DpcEnqueueBlocking(&VTd.MapDpc);
        CheckHostRegisters(index);
        break;
    }
    case PCI_EVENT_BUS_MASTER:
        // The RAM table is needed once the device may do DMA, so it is sent when the guest first
        // turns bus mastering on, and the flag keeps later events from sending it again.
        if (value && !VTd.bRamIndexSent[index]) {
            SendRamIndex(index);
            VTd.bRamIndexSent[index] = 1;
        }
        break;
    default: break;
    }
    return 0;
}

IoPortStatus VTdIoRead(u16 port, u32 size, u64, void* data, void*)
{
    const API_VTD_BAR* bar = IoBarOf(port);
    if (!bar)
        return IOPORT_FAILED;
    if (size != 1 && size != 2 && size != 4)
        MON_ABORT("PANIC@105.41");
    // The offset within the BAR carries over: with guest base 0xC000 and host base 0xE000, port
    // 0xC004 becomes 0xE004.
    const u32 value = VTdHostIn((u16)(port - bar->uGuestBase + bar->uHostBase), size);
    // Only size bytes are stored, so the rest of the caller's buffer keeps its contents.
    memcpy(data, &value, size);
    return IOPORT_DONE;
}

IoPortStatus VTdIoWrite(u16 port, u32 size, u64, void* data, void*)
{
    const API_VTD_BAR* bar = IoBarOf(port);
    if (!bar)
        return IOPORT_FAILED;
    if (size != 1 && size != 2 && size != 4)
        MON_ABORT("PANIC@105.42");
    // Starting from zero leaves the upper bytes clear when fewer than four are copied in.
    u32 value = 0;
    memcpy(&value, data, size);
    VTdHostOut((u16)(port - bar->uGuestBase + bar->uHostBase), size, value);
    return IOPORT_DONE;
}

void VTdMapMemoryDpc(u64)
{
    for (u32 v = 0; v < VTD_MAX_VCPUS; v++) {
        const u32 request = __atomic_load_n(&VTd.uMapRequest[v], __ATOMIC_SEQ_CST);
        if (!request)
            continue;
        // A mask of 0x5 remaps devices 0 and 2; several requests for one device in a slot cost a
        // single pass, because MapDevice reads the registers as they stand now.
        for (u32 i = 0; i < VTd.uDevices; i++)
            if (request & (1u << i))
                MapDevice(i);
        __atomic_store_n(&VTd.uMapRequest[v], 0, __ATOMIC_SEQ_CST);
    }
}

void VTdVgaMmmio(u32 index, u32 map)
{
    API_VTD_DEVICE& e = Entry(index);
    for (u32 j = 0; j < e.uBarCount && j < VTD_MAX_BARS; j++) {
        const API_VTD_BAR& bar = e.Bars[j];
        if (!bar.uSize || bar.uIsIo || bar.uSize > IDENTITY_MAX_BYTES)
            continue;
        // The window lies at the host's own address, so guest-physical and host-physical pages are
        // equal.
        const u32 page = bar.uHostBase >> PAGE_SHIFT;
        const u32 type = VTD_IDENTITY_TYPE + index * 0x100 + j;
        PhyMemRange* range = PhyMemFindRange(page);
        if (map) {
            // Only an address that belongs to no range is taken; RAM or a window the guest placed
            // there stays.
            if (range == &OutPhyMemRange) {
                CreateWindow(bar.uHostBase, bar.uSize, type, VTd.uiMemoryOffset[index][j]);
                OutputToLog(0, "VTdVgaMmmio(%u)\t[%u] Map MMIO to 0x%x(0x%x)", index, j, bar.uHostBase, bar.uSize);
            } else {
                OutputToLog(0, "VTdVgaMmmio(%u)\t[%u] Memory 0x%x already used!", index, j, bar.uHostBase);
            }
        } else if (range != &OutPhyMemRange && range->uFirstPage == page && range->uType == type) {
            PhyMemRemoveGuestPhyPagesRange(page);
            OutputToLog(0, "VTdVgaMmmio(%u)\t[%u] Unmap MMIO from 0x%x(0x%x)", index, j, bar.uHostBase, bar.uSize);
        } else {
            OutputToLog(0, "VTdVgaMmmio(%u)\t[%u] Memory 0x%x is not MMIO!", index, j, bar.uHostBase);
        }
    }
}

u64 VTdMemGetPage(PhyMemRange* range, u32 page, u64, u32) { return WindowPage(range, page); }

// The pages belong to the device and were not allocated for the window, so there is nothing to
// give back; only the type is checked.
u32 VTdMemPutPage(PhyMemRange* range, u32, u64*)
{
    if (!IsWindowType(range->uType)) {
        OutputToLog(0, "VTdMemPutPage(0x%x) Invalid memory type!", range->uType);
        MON_ABORT("PANIC@105.80(0x%x)", range->uType);
    }
    return 0;
}

} // namespace Mon
