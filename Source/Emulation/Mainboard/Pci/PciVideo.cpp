// The PCI video function 01:00.0: its configuration image, the framebuffer
// and ROM ranges that follow BAR 1 and the expansion ROM BAR, and the 32
// ports of BAR 0: completion status and mask, submit and cancel requests to
// the host, and the framebuffer page remap. The video memory size is the
// VGA's too.
#include "Emulation/Mainboard/Pci/PciVideo.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/MonParam.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/SubmitCancelPorts.h"
#include "Emulation/Mmio.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/VTd/VTd.h"
#include "Emulation/Video/VideoState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Pci\\PciVideo"

namespace Mon {

namespace {

constexpr u32 ASYNC_VIDEO_STATUS_OFFSET = 0x1EDB8;
constexpr u32 BAR_PAGE_SELECT_SHIFT = 30;
constexpr u32 BAR_PAGE_VALUE_MASK = 0x3FFFFFFF;
constexpr u32 HIGHEST_PORT = 0xFFFF;
// Claims the guest's writes into the ROM, which then reach no memory.

MonVideoState& Video() { return g_VideoState; }

const PciDeviceOps PCI_VIDEO_OPS = {
    .ResourceChanged = PciVideoResourceChanged,
    .GetBarSize = PciVideoGetBarSize,
};

PCIDevice_t* Device()
{
    PCIDevice_t* dev = PciFindDevice(PCI_VIDEO_BDF);
    if (!dev)
        MON_ABORT("PCI video: Unable to get device");
    return dev;
}

u32 Bar(PCIDevice_t* dev, u32 bar) { return PciConfRead(dev, bar == PCI_ROM_BAR_INDEX ? PCI_ROM_BAR : PCI_BAR0 + 4 * bar, 4); }

constexpr SubmitCancelClaims PORT_CLAIMS =
    SubmitCancelPortClaims(PCI_VIDEO_SUBMIT, PCI_VIDEO_CANCEL, PCI_VIDEO_PORTS, PciVideoPortRead, PciVideoPortWrite);

// A remap event while the earlier one of its kind still waits only gives it
// the newer decode state: the remap reads the BAR when it runs.
void QueueRemap(DpcRecord* dpc, DpcRoutine routine, u32 enabled)
{
    if (DpcIsQueued(dpc)) {
        dpc->uArgument = enabled;
        return;
    }
    DpcInit(dpc, routine, enabled);
    DpcEnqueueBlocking(dpc);
}

#define STATUS_LOCK_SITE(line) MON_LOCK_SITE_AT("&MonState.Emulate.VideoState.uiSpinlock", line)

// uiSpinlock held.
void UpdateLine()
{
    MonVideoState& v = Video();
    if (v.uiStatus & v.uiMask)
        PicRaiseIrq(&v.Int);
    else
        PicLowerIrq(&v.Int);
}

// Framebuffer pages [first, first + n) show video pages [t, t + n).
void Remap(u32 target)
{
    MonVideoState& v = Video();
    const u32 first = v.uBarPage;
    u32 n = v.uBarPageCount ? v.uBarPageCount : 1;
    v.uBarPageCount = 0;
    v.uBarPage += n;
    if (!v.uiLFBMemory)
        return;
    PhyMemRange* range = PhyMemFindRange(v.uiLFBMemory >> PAGE_SHIFT);
    if (range == &OutPhyMemRange || range->uType != PHY_MEM_TYPE_VIDEO)
        return;
    const u32 size = PciVideoGetMemorySize();
    n = first >= size ? 0 : (n < size - first ? n : size - first);
    if (target > size)
        return;
    n = n < size - target ? n : size - target;
    if (!n)
        return;
    // The old backing is let go while the index map still names it: the
    // page cache and the unmapping give back the locks of the pages they
    // find there.
    PhyMemRangeFlushCache(range);
    PagingDropPhysRange(range->uFirstPage + first, range->uFirstPage + first + n - 1);
    SpinLock* lock = &MonState.GuestPhyMem.SwapRmapsLock;
    SpinLockAcquire(lock, "&MonState.GuestPhyMem.SwapRmapsLock @ Emulation\\Mainboard\\Pci\\PciVideo:447");
    for (u32 i = 0; i < n; i++) {
        PhyMemDelSwapRmap(range, first + i);
        v.aVesaBarPages[first + i] = target + i;
        PhyMemAddSwapRmap(range, first + i, range->uSwapStart + target + i);
    }
    SpinLockRelease(lock, "&MonState.GuestPhyMem.SwapRmapsLock @ Emulation\\Mainboard\\Pci\\PciVideo:454");
}

} // namespace

u32 PciVideoGetMemorySize()
{
    const u32 pages = MonState.Param.uGuestMem2Pages;
    return pages < VIDEO_MAX_PAGES ? pages : VIDEO_MAX_PAGES;
}

void PCIVideo()
{
    MonVideoState& v = Video();
    v.uiIOAddress = 0;
    v.uiLFBMemory = 0;
    v.uiROMBase = 0;
    v.uiStatus = 0;
    v.uiMask = 0;
    v.uiSubmitHi = 0;
    v.uiCancelHi = 0;
    v.uBarPage = 0;
    v.uBarPageCount = 0;
    DpcInit(&v.LfbRemapDpc, PciVideoRemapLfb, 0);
    DpcInit(&v.RomRemapDpc, PciVideoRemapRom, 0);
    DevIrqInitSource(&v.Int, 0, "video");
    // A passed-through display controller takes the emulated one's place.
    if (VTd.bVideoDevice)
        return;
    PCIDevice_t* dev = PCIeDeviceOn(&PCI_VIDEO_OPS, PCI_VIDEO_BDF, 1, &v.Int);
    if (!dev)
        MON_ABORT("PCIVideo: initialization failed. Unable to register device");
    dev->DevContext = &v;
    PciConfSet(dev, PCI_VENDOR_ID, PciGetConfiguredId(1), 2);
    PciConfSet(dev, PCI_DEVICE_ID, PciGetConfiguredId(2), 2);
    PciConfSet(dev, PCI_REVISION, 0x030000u << 8, 4);
    PciConfInit(dev, PCI_COMMAND, 0, 2, 0x0523);
    PciConfInit(dev, PCI_STATUS, 0x02A0, 2, 0);
    PciConfSet(dev, PCI_BAR0 + 4 * PCI_VIDEO_IO_BAR, 0x00000001, 4);
    PciConfSet(dev, PCI_BAR0 + 4 * PCI_VIDEO_LFB_BAR, 0x00000008, 4);
    SpinLockInit(&v.uiSpinlock, "&MonState.Emulate.VideoState.uiSpinlock @ Emulation\\Mainboard\\Pci\\PciVideo:120");
}

u32 PciVideoGetBarSize(PCIDevice_t*, u32 bar)
{
    switch (bar) {
    case PCI_VIDEO_IO_BAR: return PCI_VIDEO_PORTS;
    case PCI_VIDEO_LFB_BAR: return PciVideoGetMemorySize() * PAGE_SIZE;
    case PCI_ROM_BAR_INDEX: return PCI_VIDEO_ROM_BYTES;
    default: return 0;
    }
}

u32 PciVideoResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    MonVideoState& v = Video();
    switch (event) {
    case PCI_EVENT_IO: {
        // A moved or disabled BAR gives its old ports back; a base beyond
        // the 16-bit port space decodes nothing.
        const u32 bar = Bar(dev, PCI_VIDEO_IO_BAR) & ~3u;
        const u32 base = bar + PCI_VIDEO_PORTS - 1 <= HIGHEST_PORT ? bar : 0;
        pci_relocate_ports(PCI_VIDEO_OWNER, enabled, &v.uiIOAddress, base,
                           PORT_CLAIMS.Claims, MON_ARRAY_SIZE(PORT_CLAIMS.Claims));
        return enabled;
    }
    case PCI_EVENT_MEMORY: QueueRemap(&v.LfbRemapDpc, PciVideoRemapLfb, enabled); return enabled;
    case PCI_EVENT_ROM: QueueRemap(&v.RomRemapDpc, PciVideoRemapRom, enabled); return enabled;
    default: return enabled;
    }
}

void PciVideoRemapLfb(u64 enabled)
{
    PCIDevice_t* dev = Device();
    MonVideoState& v = Video();
    if (v.uiLFBMemory)
        PhyMemRemoveGuestPhyPagesRange(v.uiLFBMemory >> PAGE_SHIFT);
    v.uiLFBMemory = 0;
    const u32 base = Bar(dev, PCI_VIDEO_LFB_BAR) & 0xFFFFF000;
    const u32 pages = PciVideoGetMemorySize();
    if (!enabled || !base || !pages || !PciWindowPlaceable(base, pages))
        return;
    PhyMemCreateSwapBackedRange(base >> PAGE_SHIFT, pages, PHY_MEM_TYPE_VIDEO, PhyMemRamPages());
    v.uiLFBMemory = base;
}

// Three blocks of the memory map's option-ROM block size. The range flag
// keeps the guest's mappings read-only; the handler drops the writes that
// are emulated.
void PciVideoRemapRom(u64 enabled)
{
    PCIDevice_t* dev = Device();
    MonVideoState& v = Video();
    if (v.uiROMBase) {
        const u32 p = (v.uiROMBase + PAGE_SIZE - 1) >> PAGE_SHIFT;
        MmioReleaseRange(PCI_VIDEO_OWNER, (u64)p * PAGE_SIZE, PCI_VIDEO_ROM_BYTES);
        for (u32 k = 0; k < VIDEO_ROM_BLOCKS; k++)
            PhyMemRemoveGuestPhyPagesRange(p + k * VIDEO_ROM_BLOCK_PAGES);
    }
    v.uiROMBase = 0;
    const u32 base = Bar(dev, PCI_ROM_BAR_INDEX) & 0xFFFFF000;
    const u32 pages = VIDEO_ROM_BLOCKS * VIDEO_ROM_BLOCK_PAGES;
    if (!enabled || !base || !PciWindowPlaceable(base, pages))
        return;
    const u32 p = base >> PAGE_SHIFT;
    for (u32 k = 0; k < VIDEO_ROM_BLOCKS; k++) {
        const u32 offset = k * VIDEO_ROM_BLOCK_PAGES;
        PhyMemCreateGuestPhyPagesRangeEx(p + offset, VIDEO_ROM_BLOCK_PAGES, PHY_MEM_TYPE_ROM_FIRST + k,
                                         PCI_VIDEO_ROM_FIRST_SWAP + offset, v.aRomPageInfo[k], SwapRangeLockPageCb,
                                         nullptr, PHY_PAGE_WRITE_PROTECT);
    }
    // The guest reads the host's copy of the video BIOS; its writes are
    // dropped.
    if (!MmioClaimRange(PCI_VIDEO_OWNER, {.uBase = base, .uSize = PCI_VIDEO_ROM_BYTES, .uReadSizes = MMIO_SIZES_ANY,
                                          .uWriteSizes = MMIO_SIZES_ANY, .uKey = IOMEM_TYPE_READ_ONLY,
                                          .pfnRead = nullptr, .pfnWrite = nullptr, .pContext = nullptr,
                                          .uFlags = MMIO_READS_MEMORY})) {
        for (u32 k = 0; k < VIDEO_ROM_BLOCKS; k++)
            PhyMemRemoveGuestPhyPagesRange(p + k * VIDEO_ROM_BLOCK_PAGES);
        return;
    }
    v.uiROMBase = base;
}

void PciVideoHostEvent()
{
    MonVideoState& v = Video();
    auto* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    if (!area)
        return;
    const u32 bits = AtomicXchg32(reinterpret_cast<volatile u32*>(area + ASYNC_VIDEO_STATUS_OFFSET), 0);
    SpinLockAcquire(&v.uiSpinlock, STATUS_LOCK_SITE(470));
    v.uiStatus |= bits;
    if (v.uiStatus & v.uiMask)
        PicRaiseIrq(&v.Int);
    SpinLockRelease(&v.uiSpinlock, STATUS_LOCK_SITE(476));
}

void PciVideoAfterResume()
{
    PCIDevice_t* dev = Device();
    PciVideoResourceChanged(dev, PCI_EVENT_IO, PciCommandOf(dev) & PCI_COMMAND_IO);
}

// Registers without a value leave the buffer as unclaimed ports do.
IoPortStatus PciVideoPortRead(u16 port, u32 size, u64 count, void* data, void*)
{
    MonVideoState& v = Video();
    const u32 offset = (u16)(port - v.uiIOAddress);
    u32 value = 0xFFFFFFFF;
    switch (offset) {
    case PCI_VIDEO_STATUS:
        SpinLockAcquire(&v.uiSpinlock, STATUS_LOCK_SITE(323));
        value = v.uiStatus;
        if (value) {
            v.uiStatus = 0;
            v.uiMask = 0;
        }
        PicLowerIrq(&v.Int);
        SpinLockRelease(&v.uiSpinlock, STATUS_LOCK_SITE(333));
        break;
    case PCI_VIDEO_BAR_PAGE: value = v.uBarPage; break;
    case PCI_VIDEO_BAR_MAP:
        value = v.uBarPage < PciVideoGetMemorySize() ? v.aVesaBarPages[v.uBarPage] : 0xFFFFFFFF;
        v.uBarPage++;
        break;
    default: break;
    }
    u8* bytes = static_cast<u8*>(data);
    for (u64 i = 0; i < count; i++)
        memcpy(bytes + i * size, &value, size);
    return IOPORT_DONE;
}

IoPortStatus PciVideoPortWrite(u16 port, u32 size, u64 count, void* data, void*)
{
    MonVideoState& v = Video();
    if (size != 4)
        return IOPORT_DONE;
    const u32 offset = (u16)(port - v.uiIOAddress);
    u32 values[2] = {};
    memcpy(values, data, count > 1 ? 8 : 4);
    const u32 value = values[0];
    switch (offset) {
    case PCI_VIDEO_STATUS:
        SpinLockAcquire(&v.uiSpinlock, STATUS_LOCK_SITE(366));
        v.uiMask = value;
        UpdateLine();
        SpinLockRelease(&v.uiSpinlock, STATUS_LOCK_SITE(372));
        break;
    case PCI_VIDEO_SUBMIT: pci_send_address_request(API_PCIVID_SUBMIT, &v.uiSubmitHi, count, values); break;
    case PCI_VIDEO_SUBMIT_HI: v.uiSubmitHi = value; break;
    case PCI_VIDEO_CANCEL: pci_send_address_request(API_PCIVID_CANCEL, &v.uiCancelHi, count, values); break;
    case PCI_VIDEO_CANCEL_HI: v.uiCancelHi = value; break;
    case PCI_VIDEO_BAR_PAGE:
        if (value >> BAR_PAGE_SELECT_SHIFT == 0)
            v.uBarPage = value & BAR_PAGE_VALUE_MASK;
        else if (value >> BAR_PAGE_SELECT_SHIFT == 1)
            v.uBarPageCount = value & BAR_PAGE_VALUE_MASK;
        break;
    case PCI_VIDEO_BAR_MAP: Remap(value); break;
    default: break;
    }
    return IOPORT_DONE;
}

} // namespace Mon
