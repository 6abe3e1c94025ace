// The LSI MPT function: its creation over the host-shared buffers, its
// configuration space, the I/O window at BAR 0 and the memory window at
// BAR 1, the window access path, the controller reset and the host's
// reply event.
#include "Emulation/Scsi/Lsi.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mmio.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Scsi\\Lsi\\lsi"

namespace Mon {

LsiIoc g_LsiIoc;

namespace {

constexpr u32 LSI_BAR_SIZES[5] = {LSI_IO_PORTS, LSI_MEM_WINDOW, PCI_NOT_A_BAR, 0x10000, 0};
constexpr u32 PM_CAP = 0x44;
constexpr u32 PCIE_CAP = 0xE0;
constexpr u32 KIND_READ = 1;
constexpr u32 KIND_WRITE = 2;

u32 GetBarSize(PCIDevice_t*, u32 bar) { return bar < 5 ? LSI_BAR_SIZES[bar] : 0; }
u32 ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled);

const PciDeviceOps LSI_OPS = {.ResourceChanged = ResourceChanged, .GetBarSize = GetBarSize};

LsiIoc* IocOf(void* context)
{
    LsiIoc* ioc = static_cast<LsiIoc*>(context);
    if (!ioc || !ioc->pShared)
        MON_ABORT("PANIC@1104.6");
    return ioc;
}

IoPortStatus PortRead(u16 port, u32 size, u64, void* data, void* context)
{
    LsiIoc* ioc = IocOf(context);
    LsiRegAccess(port - ioc->IOBAR, data, size, KIND_READ, ioc);
    return IOPORT_DONE;
}

IoPortStatus PortWrite(u16 port, u32 size, u64, void* data, void* context)
{
    LsiIoc* ioc = IocOf(context);
    LsiRegAccess(port - ioc->IOBAR, data, size, KIND_WRITE, ioc);
    return IOPORT_DONE;
}

const IoPortClaim LSI_PORTS[] = {PortRange(0, LSI_IO_PORTS, IOPORT_SIZES_ALL, PortRead, PortWrite, &g_LsiIoc)};

// The window's offset of an access, or LSI_MEM_WINDOW outside it.
u32 WindowOffset(const LsiIoc* ioc, u64 address)
{
    if (!ioc->Mem0 || address < ioc->Mem0 || address - ioc->Mem0 >= LSI_MEM_WINDOW)
        return LSI_MEM_WINDOW;
    return (u32)(address - ioc->Mem0);
}

void MemRead(u64 address, u32 size, void* data, void* context)
{
    LsiIoc* ioc = IocOf(context);
    const u32 offset = WindowOffset(ioc, address);
    if (offset >= LSI_MEM_WINDOW) {
        memset(data, 0, size);
        return;
    }
    LsiRegAccess(offset, data, size, KIND_READ, ioc);
}

void MemWrite(u64 address, u32 size, void* data, void* context)
{
    LsiIoc* ioc = IocOf(context);
    const u32 offset = WindowOffset(ioc, address);
    if (offset < LSI_MEM_WINDOW)
        LsiRegAccess(offset, data, size, KIND_WRITE, ioc);
}

// Every access of the page is the handler's: reads have side effects.
u64 MapPage(PhyMemRange*, u32 index, u64, u32)
{
    OutputToLog(0, "Illegal LSI mapping page index=%u", index);
    return PHY_NO_HOST_PAGE;
}

u32 ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    LsiIoc* ioc = static_cast<LsiIoc*>(dev->DevContext);
    if (!ioc)
        MON_ABORT("PANIC@1104.3");
    if (ioc != &g_LsiIoc)
        MON_ABORT("ioc != context");
    if (event == PCI_EVENT_IO) {
        const u32 base = PciConfRead(dev, PCI_BAR0, 4) & ~3u & 0xFFFF;
        pci_relocate_ports(LSI_OWNER, enabled, &ioc->IOBAR, base, LSI_PORTS, MON_ARRAY_SIZE(LSI_PORTS));
    } else if (event == PCI_EVENT_MEMORY) {
        const u64 mem0 = (u64)PciConfRead(dev, PCI_BAR0 + 8, 4) << 32 | (PciConfRead(dev, PCI_BAR0 + 4, 4) & ~0xFu);
        const MmioClaim claim = {.uBase = 0, .uSize = PAGE_SIZE, .uReadSizes = MMIO_SIZES_ANY,
                                 .uWriteSizes = MMIO_SIZES_ANY, .uKey = IOMEM_TYPE_LSI, .pfnRead = MemRead,
                                 .pfnWrite = MemWrite, .pContext = ioc};
        const u64 page = mem0 & ~(u64)(PAGE_SIZE - 1);
        pci_relocate_mmio(LSI_OWNER, enabled && mem0, &ioc->uMappedPage, page, claim, PHY_MEM_TYPE_LSI,
                          ioc->PageInfo, MapPage);
        ioc->Mem0 = ioc->uMappedPage ? mem0 : 0;
    }
    return 0;
}

LsiTargetRings* CreateTarget(u32 t)
{
    auto* rings = static_cast<LsiTargetRings*>(MonBufGetAddr(LSI_SCSI_DEV_MEMORY, t));
    if (!rings)
        MON_ABORT("PANIC@1104.18");
    rings->iAsyncIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_SCSI_DEV, (u16)t);
    if (rings->iAsyncIndex < 0)
        MON_ABORT("PANIC@1104.17");
    ByteRingInit(&rings->Requests, LSI_RING_BYTES);
    ByteRingInit(&rings->ReplyFrames, LSI_RING_BYTES);
    return rings;
}

void IocInit(LsiIoc* ioc, u8* shared, u64 present)
{
    SpinLockInit(&ioc->lock, "&ioc->lock");
    ioc->pShared = shared;
    ioc->pRegs = shared;
    ioc->uBdf = LSI_BDF;
    ioc->IOBAR = 0;
    ioc->Mem0 = 0;
    AtomicWrite32(LsiShared(ioc, LSI_SH_MAX_DEVICES), 256);
    AtomicWrite32(LsiShared(ioc, LSI_SH_MAX_BUSES), 1);
    AtomicWrite32(LsiShared(ioc, LSI_SH_REPLY_FRAME_SIZE), 128);
    memset(ioc->pRegs, 0, LSI_REG_END);
    ioc->ioc_data = static_cast<LsiIocFifos*>(MonBufGetAddr(LSI_SCSI_IOC_MEMORY, 0));
    if (!ioc->ioc_data)
        MON_ABORT("PANIC@1104.16");
    ByteRingInit(&ioc->ioc_data->ReplyFree, LSI_RING_BYTES);
    ByteRingInit(&ioc->ioc_data->ReplyPost, LSI_RING_BYTES);
    SpinLockInit(&ioc->ioc_data->lock_rf, "&ioc->ioc_data->lock_rf");
    SpinLockInit(&ioc->ioc_data->lock_r, "&ioc->ioc_data->lock_r");
    for (u32 t = 0; t < LSI_TARGETS; t++) {
        if (!(present >> t & 1) && t != LSI_HOST_TARGET)
            continue;
        ioc->Targets[t] = CreateTarget(t);
        const u64 ref = (u64)(uptr)ioc->Targets[t];
        memcpy(shared + LSI_SH_TARGET_REFS + 8 * t, &ref, sizeof ref);
    }
    LsiControllerReset(ioc);
}

} // namespace

volatile u32* LsiShared(LsiIoc* ioc, u32 offset) { return reinterpret_cast<volatile u32*>(ioc->pShared + offset); }
volatile u32* LsiReg(LsiIoc* ioc, u32 offset) { return reinterpret_cast<volatile u32*>(ioc->pRegs + offset); }

void LsiInit()
{
    memset(&g_LsiIoc, 0, sizeof g_LsiIoc);
    const u32 type = DeviceConfigU32(MonState.DeviceConfig, DEVCFG_SCSI_TYPE);
    u8* async = static_cast<u8*>(g_MonBufPtrs.pAsync);
    if ((type != 1 && type != 2) || !async)
        return;
    u8* shared = async + LSI_SHARED_OFFSET;
    u64 present;
    memcpy(&present, shared + LSI_SH_PRESENT, sizeof present);
    // No disk, no controller: the host describes its targets before the start.
    if (!(present & ((1ull << LSI_TARGETS) - 1)))
        return;
    LsiIoc* ioc = &g_LsiIoc;
    IocInit(ioc, shared, present);
    DevIrqInitSource(&ioc->irq, 0, "scsi");
    PCIDevice_t* dev = PCIeDeviceOn(&LSI_OPS, LSI_BDF, 1, &ioc->irq);
    if (!dev) {
        OutputToLog(0, "LSI: Unable to register PCIe device");
        OutputToLog(0, "LSI: Unable to initialize LSI IOC");
        return;
    }
    dev->DevContext = ioc;
    ioc->pPci = dev;
    PciConfSet(dev, PCI_VENDOR_ID, 0x1000, 2);
    PciConfSet(dev, PCI_DEVICE_ID, AtomicRead32(LsiShared(ioc, LSI_SH_MODEL)) == LSI_MODEL_SAS ? LSI_DEVICE_SAS : LSI_DEVICE_PARALLEL, 2);
    PciConfSet(dev, PCI_COMMAND, 0x00100000, 4);
    PciConfSet(dev, PCI_REVISION, 0x01000000, 4);
    PciConfSet(dev, 0x3E, 0, 2);
    const u32 readOnly = (u32)(dev->ROmsk[PCI_COMMAND] | dev->ROmsk[PCI_COMMAND + 1] << 8);
    PciMaskSet(dev, PCI_COMMAND, readOnly | 0x0238, 2);
    PciConfSet(dev, PCI_BAR0, 1, 4);
    PciConfSet(dev, PCI_BAR0 + 4, 4, 4);
    // The upper half of the 64-bit window's address: every bit the guest's.
    PciConfSet(dev, PCI_BAR0 + 8, 0, 4);
    PciMaskSet(dev, PCI_BAR0 + 8, 0, 4);
    pci_add_pm_cap(dev, PM_CAP, 0x3003, 0);
    pci_add_pcie_cap(dev, PCIE_CAP);
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_SCSI_DEV, 0, 1, nullptr, nullptr);
}

// The reset line: the host's requests finish and the reply queues empty as
// in a message-unit reset, then the register block starts as it did.
void LsiMachineReset()
{
    LsiIoc* ioc = &g_LsiIoc;
    if (!ioc->pShared || !ioc->pPci)
        return;
    LsiUnitReset(ioc);
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    memset(ioc->pRegs, 0, LSI_REG_END);
    ioc->uWriteSequence = 0;
    PicLowerIrq(&ioc->irq);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    LsiControllerReset(ioc);
}

u32 LsiRegAccess(u32 offset, void* data, u32 size, u32 kind, LsiIoc* ioc)
{
    if (kind > 3)
        MON_ABORT("PANIC@1104.5");
    if (!ioc || !ioc->pShared)
        MON_ABORT("PANIC@1104.6");
    const bool read = kind == KIND_READ;
    if (size != 4) {
        OutputToLog(0, "PANIC@1104.7 (0x02%X, %d)", offset, (i32)size);
        if (read)
            memset(data, 0xFF, size);
        return 1;
    }
    if (offset >= LSI_REG_END || (offset & 3)) {
        if (read)
            memset(data, 0, size);
        return 0;
    }
    u32 value = 0;
    if (!read)
        memcpy(&value, data, 4);
    switch (offset) {
    case LSI_DOORBELL:
        if (read)
            value = LsiDoorbellRead(ioc);
        else
            LsiDoorbellWrite(ioc, value);
        break;
    case LSI_WRITE_SEQUENCE:
        if (!read)
            LsiWriteSequence(ioc, value);
        break;
    case LSI_HOST_DIAGNOSTIC:
        if (!read)
            LsiHostDiagnosticWrite(ioc, value);
        break;
    case LSI_HOST_INT_STATUS:
        if (!read)
            LsiInterruptStatusWrite(ioc);
        break;
    case LSI_HOST_INT_MASK:
        if (!read) {
            SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
            AtomicWrite32(LsiReg(ioc, offset), value & LSI_HIM_VALID);
            LsiRaiseInterrupt(ioc);
            SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
        }
        break;
    case LSI_REQUEST_QUEUE:
        if (!read)
            LsiRequestPost(ioc, value);
        break;
    case LSI_REPLY_QUEUE:
        if (read)
            value = LsiReplyQueueRead(ioc);
        else
            LsiReplyFreePost(ioc, value);
        break;
    default:
        if (!read)
            AtomicWrite32(LsiReg(ioc, offset), value);
        break;
    }
    if (read) {
        if (offset != LSI_DOORBELL && offset != LSI_REPLY_QUEUE)
            value = AtomicRead32(LsiReg(ioc, offset));
        memcpy(data, &value, 4);
    }
    return 0;
}

void LsiRaiseInterrupt(LsiIoc* ioc)
{
    const u32 pending = AtomicRead32(LsiReg(ioc, LSI_HOST_INT_STATUS)) & ~AtomicRead32(LsiReg(ioc, LSI_HOST_INT_MASK));
    if (pending)
        PicRaiseIrq(&ioc->irq);
    else
        PicLowerIrq(&ioc->irq);
}

void LsiControllerReset(LsiIoc* ioc)
{
    u64 tsc;
    OutputToLog(0, "[LSI] controller reset: st:%llu gt:%llu", GetSystemTime(&tsc) / 1000, VirtTimeAdvance() / 1000);
    AtomicWrite32(LsiReg(ioc, LSI_WRITE_SEQUENCE), 0xB);
    AtomicWrite32(LsiReg(ioc, LSI_HOST_DIAGNOSTIC), 0x20);
    AtomicWrite32(LsiReg(ioc, LSI_HOST_INT_MASK), LSI_HIM_VALID);
    AtomicWrite32(LsiReg(ioc, LSI_HOST_INT_STATUS), 0);
    AtomicWrite32(LsiReg(ioc, LSI_REQUEST_QUEUE), 0xFFFFFFFF);
    AtomicWrite32(LsiReg(ioc, LSI_REPLY_QUEUE), 0xFFFFFFFF);
    ioc->doorbell_activated = 0;
    ioc->req_written_dword = 0;
    ioc->req_sz_dword = 0;
    ioc->reply_read_word = 0;
    ioc->reply_sz_word = 0;
    AtomicWrite32(LsiShared(ioc, LSI_SH_DOORBELL), LSI_DOORBELL_RESET);
}

void LsiProcessCompletions()
{
    LsiIoc* ioc = &g_LsiIoc;
    if (!ioc->pShared || !ioc->pPci)
        return;
    if (!AtomicXchg32(LsiShared(ioc, LSI_SH_REPLY_PENDING), 0))
        return;
    if (AtomicRead32(LsiShared(ioc, LSI_SH_DOORBELL)) >> LSI_STATE_SHIFT != LSI_STATE_OPERATIONAL)
        return;
    SpinLockAcquire(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
    AtomicOr32(LsiReg(ioc, LSI_HOST_INT_STATUS), LSI_HIS_REPLY);
    LsiRaiseInterrupt(ioc);
    SpinLockRelease(&ioc->lock, MON_LOCK_SITE("&ioc->lock"));
}

} // namespace Mon
