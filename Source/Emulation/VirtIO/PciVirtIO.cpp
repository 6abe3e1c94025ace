// The virtio PCI transport: the function, its register block in I/O BAR 0,
// queue placement with the ring mapped into a monitor window, status, ISR,
// INTx and MSI-X interrupts, and reset.
#include "Emulation/VirtIO/PciVirtIO.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Hw.h"
#include "Std/Runtime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/VirtIO/PciVirtIOState.h"

// Implements the legacy virtio PCI transport that device models build on through their ops table.
// A model creates its function with PciVirtIOInitDevice and adds queues; the guest then drives the
// registers through PciVirtIORead and PciVirtIOWrite, which split each access between the common
// header and the model's config bytes. Writing a queue's page number locks and maps its ring, and
// a reset, a zero page number or a failed mapping gives rings back. Interrupts go out as MSI-X or
// through the ISR and the shared line, which change together under slock. Around a state load,
// ports and rings are dropped first and rebuilt from the loaded values.
#define MON_SOURCE_FILE "Emulation\\VirtIO\\PciVirtIO"

namespace Mon {

// Shared by all virtio devices: a queue's index in this table picks its window in
// VIRTIO_RING_MEMORY, so no two queues use the same window.
constinit VirtIoSlotTable g_VirtIoSlots{};

namespace {

// The legacy header takes 20 bytes, or 24 with the two MSI-X vector fields. The larger size is
// claimed from the start, since the guest can switch MSI-X on later.
constexpr u32 HEADER_PORTS = 24;
// Command bits the function never lets the guest set: special cycles,
// memory write and invalidate, palette snoop, fast back-to-back.
constexpr u32 READ_ONLY_COMMAND_BITS = 0x0238;

VirtIoSlotTable& Slots() { return g_VirtIoSlots; }

PciVirtIODevice* DeviceOf(void* context) { return (PciVirtIODevice*)context; }

bool MsixEnabled(const PciVirtIODevice* dev)
{
    // Needs both the capability and the guest's enable bit. The answer also moves the config
    // bytes, because HeaderSize depends on it.
    return (dev->pci->CapFlags & PCI_CAP_FLAG_MSIX) && (dev->pci->msix.ctrl_reg & MSIX_CTRL_ENABLE);
}

u32 HeaderSize(const PciVirtIODevice* dev) { return MsixEnabled(dev) ? VIRTIO_HEADER_SIZE_MSIX : VIRTIO_HEADER_SIZE; }

// Relies on current_queue staying below VIRTIO_MAX_QUEUES: HeaderWrite ignores larger selectors
// and PciVirtIOQueueLoadable refuses them in a loaded state.
VIRTIO_QUEUE* Selected(PciVirtIODevice* dev) { return &dev->queues[dev->current_queue]; }

void ReleasePages(u32 first, u32 count)
{
    for (u32 i = count; i-- > 0;) {
        const u32 page = first + i;
        // The lock belongs to the swap page, so the guest page is translated first; one without a
        // swap page is skipped.
        const u32 swap = PhyMemGetSwapIdx(page, PhyMemFindRange(page));
        if (swap != PHY_NO_PAGE)
            PpUnlockSwapPage(swap, 0);
    }
}

u8* Window(const VIRTIO_QUEUE* q) { return (u8*)MonBufGetAddr(VIRTIO_RING_MEMORY, q->uSlot); }

void Unmap(VIRTIO_QUEUE* q)
{
    CVirtIoQueue& vq = q->vq;
    // The page count is derived from vq.num again, so the queue's size must not change while its
    // ring is mapped.
    const u32 pages = VringPages(vq.num);
    u8* window = Window(q);
    if (window) {
        MadUnmapPages(MonLayout.pMonitorMad, (u64)(uptr)window - MonBase(), pages);
        // Without this the processor could go on using old translations to frames that are about
        // to be unlocked.
        for (u32 i = 0; i < pages; i++)
            HwInvlpg((u64)(uptr)window + (u64)i * PAGE_SIZE);
    }
    // A page number loaded from a state image that was never mapped holds
    // no page locks.
    if (vq.desc)
        ReleasePages(vq.pfn, pages);
    // A page number of 0 is what the rest of the code takes as "no ring", so it is cleared only
    // after ReleasePages has used it.
    vq.pfn = 0;
    vq.desc = nullptr;
    vq.avail = nullptr;
    vq.used = nullptr;
}

// Locks the ring's guest pages and maps them into the queue's window. The
// page number comes from the guest: a ring that does not lie wholly in
// guest RAM is refused, never mapped over a window or past the end.
bool Map(PciVirtIODevice* dev, VIRTIO_QUEUE* q, u32 pfn)
{
    CVirtIoQueue& vq = q->vq;
    u8* window = Window(q);
    if (!window)
        MON_ABORT_AT(3, "PANIC@300.3 { %d }", (i32)q->uSlot);
    const u32 pages = VringPages(vq.num);
    // Sized for the largest ring; PciVirtIOAddQueue aborts on any bigger queue, so the loop below
    // stays inside.
    u64 frames[VringPages(VIRTIO_MAX_QUEUE_SIZE)];
    // Cleared up front so that every failure leaves the queue reading as unmapped.
    vq.pfn = 0;
    // The page number is widened before the shift: page 0x100000 is address 0x100000000, which 32
    // bits would cut to 0.
    if (vq.num == 0 || !PhyMemIsGuestRam((u64)pfn << PAGE_SHIFT, (u64)pages << PAGE_SHIFT)) {
        OutputToLog(0, "[PciVirtIOQueueMap::Map] ring outside guest RAM! vdev:%p  vqueue:%p  pfn:%08x  num:%u", dev, q,
                    pfn, vq.num);
        return false;
    }
    for (u32 i = 0; i < pages; i++) {
        // Locked and fetched for writing; a page that cannot be had is
        // reported, never the abort of the checked form.
        frames[i] = PhyMemGetHostPage(pfn + i, 0, PP_FETCH_DIRTY | PP_FETCH_LOCK);
        if (frames[i] == PHY_NO_HOST_PAGE || frames[i] >= MON_PTE_FRAME_LIMIT) {
            OutputToLog(0,
                        "[PciVirtIOQueueMap::Map] Can't lock phy page! vdev:%p  vqueue:%p  base:%p  pfn:%08x  "
                        "page:%d/%d",
                        dev, q, (void*)vq.desc, pfn, (i32)i, (i32)pages);
            // A page that could not be had holds no lock, while one whose frame number is too high
            // was already locked. Failing at i = 2 therefore unlocks two pages in the first case
            // and three in the second.
            ReleasePages(pfn, frames[i] == PHY_NO_HOST_PAGE ? i : i + 1);
            return false;
        }
    }
    MadMapPages(MonLayout.pMonitorMad, (u64)(uptr)window - MonBase(), frames, pages, MAD_MAP_WRITABLE);
    for (u32 i = 0; i < pages; i++)
        HwInvlpg((u64)(uptr)window + (u64)i * PAGE_SIZE);
    // Set only now that every page is locked and mapped, since a nonzero value lets notifications
    // reach the ring.
    vq.pfn = pfn;
    vq.desc = (volatile VringDesc*)window;
    // Descriptors are 16 bytes each and the available ring follows them directly: at 0x1000 for
    // 256 entries.
    vq.avail = (volatile u16*)(window + 16 * vq.num);
    vq.used = window + VringUsedOffset(vq.num);
    vq.features = dev->acked_features;
    // The index last signalled belonged to the previous ring and must not suppress an interrupt on
    // this one.
    vq.signalled_used_valid = 0;
    return true;
}

// Gives the queue's ring back when it is mapped, after telling the model.
void Release(PciVirtIODevice* dev, VIRTIO_QUEUE* q)
{
    if (!q->vq.pfn)
        return;
    // The model is told while the ring is still mapped, so it can finish with it.
    if (dev->ops && dev->ops->QueueMapped)
        dev->ops->QueueMapped(dev, q, 0);
    // Tested again in case the callback already gave the ring up.
    if (q->vq.pfn)
        Unmap(q);
}

void ResetDevice(PciVirtIODevice* dev)
{
    // The model resets first, while the status, features and rings are still as the guest left
    // them.
    if (dev->ops && dev->ops->ResetDevice)
        dev->ops->ResetDevice(dev);
    // Cleared before slock is taken: PciVirtIONotifyConfig raises its interrupt under the lock and
    // then looks at the status again, so either it sees the reset or the clearing below comes
    // after its raise.
    dev->status_reg = 0;
    SpinLockAcquire(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 62));
    dev->isr_reg = 0;
    PicLowerIrq(&dev->irq_info);
    SpinLockRelease(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 67));
    dev->current_queue = 0;
    dev->acked_features = 0;
    dev->msix_vector = VIRTIO_NO_VECTOR;
    for (VIRTIO_QUEUE& q : dev->queues) {
        // Release also tells the model about each ring that goes. The queue's size stays, so the
        // guest can place it again.
        Release(dev, &q);
        q.vq.last_avail_idx = 0;
        q.vq.shadow_avail_idx = 0;
        q.msix_vector = VIRTIO_NO_VECTOR;
    }
}

void SetQueueAddress(PciVirtIODevice* dev, u32 pfn)
{
    VIRTIO_QUEUE* q = Selected(dev);
    // The old ring must go first, because the new one is mapped into the same window.
    Release(dev, q);
    // A page number of 0 resets the whole device, not just the selected queue; a ring that cannot
    // be mapped does the same, after which the guest reads back 0.
    if (!pfn) {
        ResetDevice(dev);
        return;
    }
    if (!Map(dev, q, pfn)) {
        ResetDevice(dev);
        return;
    }
    if (dev->ops && dev->ops->QueueMapped)
        dev->ops->QueueMapped(dev, q, 1);
}

void SetStatus(PciVirtIODevice* dev, u32 status)
{
    dev->status_reg = status & 0xFF;
    // Writing 0 is the guest's reset request. The model still gets StatusChanged below, with
    // status 0.
    if (dev->status_reg == 0)
        ResetDevice(dev);
    const u32 deviceId = PciConfRead(dev->pci, PCI_DEVICE_ID, 2), subsystem = PciConfRead(dev->pci, PCI_SUBSYSTEM_ID, 2);
    if (status & VIRTIO_STATUS_FAILED)
        OutputToLog(0, "[VIRTIO] Guest can't use device devID=0x%X ssdevID=0x%X", deviceId, subsystem);
    else if ((status & VIRTIO_STATUS_DRIVER_OK) && LogLevelOn(2))
        OutputToLog(2, "[VIRTIO] Device devID=0x%X ssdevID=0x%X inited successfully", deviceId, subsystem);
    if (dev->ops && dev->ops->StatusChanged)
        dev->ops->StatusChanged(dev, dev->status_reg);
}

void SetVector(PciVirtIODevice* dev, u16* vector, u32 value)
{
    // Pending state is cleared for the old vector while the field still names it.
    msix_clear_pending(dev->pci, *vector);
    *vector = (u16)value;
    msix_check_vector(dev->pci, *vector);
}

// The header register at offset, zero-extended; offsets that name no
// register leave the value alone.
void HeaderRead(PciVirtIODevice* dev, u32 offset, u32* value)
{
    switch (offset) {
    // The bad-feature bit is offered so that a driver which blindly accepts every bit gives itself
    // away when it writes the features back.
    case VIRTIO_PCI_HOST_FEATURES:
        *value = (dev->ops && dev->ops->GetFeatures ? dev->ops->GetFeatures(dev) : 0) | VIRTIO_F_NOTIFY_ON_EMPTY |
                 VIRTIO_F_BAD_FEATURE;
        return;
    case VIRTIO_PCI_GUEST_FEATURES: *value = dev->acked_features; return;
    case VIRTIO_PCI_QUEUE_PFN: *value = Selected(dev)->vq.pfn; return;
    // A size of 0 tells the guest that the selected queue does not exist.
    case VIRTIO_PCI_QUEUE_NUM: *value = Selected(dev)->vq.num; return;
    case VIRTIO_PCI_QUEUE_SEL: *value = dev->current_queue; return;
    case VIRTIO_PCI_QUEUE_NOTIFY: *value = 0xFFFFFFFF; return;
    case VIRTIO_PCI_STATUS: *value = dev->status_reg; return;
    case VIRTIO_PCI_ISR:
        // Reading acknowledges the interrupt. Fetch, clear and lowering the line share one lock
        // hold, otherwise a notification arriving in between would be wiped unseen.
        SpinLockAcquire(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 62));
        *value = dev->isr_reg;
        dev->isr_reg = 0;
        PicLowerIrq(&dev->irq_info);
        SpinLockRelease(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 67));
        return;
    case VIRTIO_MSI_CONFIG_VECTOR: *value = dev->msix_vector; return;
    case VIRTIO_MSI_QUEUE_VECTOR: *value = Selected(dev)->msix_vector; return;
    default: return;
    }
}

void HeaderWrite(PciVirtIODevice* dev, u32 offset, u32 value)
{
    switch (offset) {
    case VIRTIO_PCI_GUEST_FEATURES:
        // A driver that accepts this bit did not really negotiate, so it is treated as accepting
        // nothing.
        if (value & VIRTIO_F_BAD_FEATURE)
            value = 0;
        dev->acked_features = value;
        // Mapped rings carry their own copy of the features, taken in Map, which would otherwise
        // go stale.
        for (VIRTIO_QUEUE& q : dev->queues)
            if (q.vq.pfn)
                q.vq.features = value;
        if (dev->ops && dev->ops->AckFeatures)
            dev->ops->AckFeatures(dev);
        break;
    case VIRTIO_PCI_QUEUE_PFN: SetQueueAddress(dev, value); break;
    case VIRTIO_PCI_QUEUE_SEL:
        // An index out of range leaves the previous selection in place.
        if (value < VIRTIO_MAX_QUEUES)
            dev->current_queue = (u16)value;
        break;
    case VIRTIO_PCI_QUEUE_NOTIFY:
        if (value < VIRTIO_MAX_QUEUES) {
            VIRTIO_QUEUE* q = &dev->queues[value];
            // A notification for a queue without a ring or a handler is dropped.
            if (q->vq.pfn && q->not_cb)
                q->not_cb(dev, q);
        }
        break;
    case VIRTIO_PCI_STATUS: SetStatus(dev, value); break;
    case VIRTIO_MSI_CONFIG_VECTOR: SetVector(dev, &dev->msix_vector, value); break;
    case VIRTIO_MSI_QUEUE_VECTOR: SetVector(dev, &Selected(dev)->msix_vector, value); break;
    default: break;
    }
}

} // namespace

// The caller sets msix_vectors_num beforehand, as it decides whether the MSI-X capability is
// added. A pin of 0 creates the function without an interrupt line.
u32 PciVirtIOInitDevice(PciVirtIODevice* dev, u16 vendorId, u16 deviceId, u16 subsystemId, u8 baseClass, u32 bdf,
                        u32 pin, u8* config, u32 configLen)
{
    // Its ports come back through PciVirtIOTuneAfterResume.
    static const PciDeviceOps kOps = {nullptr, nullptr, PciVirtIOCmd, PciVirtIOGetBarSize, PCI_RESUME_OWN_PORTS};
    SpinLockInit(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 562));
    DevIrqInitSource(&dev->irq_info, 0, "virtio");
    PCIDevice_t* pci = PCIeDeviceOn(&kOps, bdf, pin, pin ? &dev->irq_info : nullptr);
    if (!pci)
        MON_ABORT("[PciVirtIOInitDevice] unable create PCI device");
    dev->pci = pci;
    pci->DevContext = dev;
    snprintf(dev->owner, sizeof dev->owner, "virtio %02x:%02x.%x", PciBusOf(bdf), PciDeviceOf(bdf), PciFunctionOf(bdf));
    PciConfSet(pci, PCI_VENDOR_ID, vendorId, 2);
    PciConfSet(pci, PCI_DEVICE_ID, deviceId, 2);
    PciConfSet(pci, PCI_REVISION, 0, 1);
    PciConfSet(pci, PCI_CLASS_CODE, baseClass, 1);
    PciConfSet(pci, PCI_HEADER_TYPE, 0, 1);
    PciConfSet(pci, PCI_SUBSYSTEM_VENDOR, vendorId, 2);
    PciConfSet(pci, PCI_SUBSYSTEM_ID, subsystemId, 2);
    // The mask spans both command bytes: 0x0238 puts 0x38 in the low one and 0x02 in the high one.
    pci->ROmsk[PCI_COMMAND] |= (u8)READ_ONLY_COMMAND_BITS;
    pci->ROmsk[PCI_COMMAND + 1] |= (u8)(READ_ONLY_COMMAND_BITS >> 8);
    // Bit 0 set marks the BAR as I/O space, with no address assigned yet.
    PciConfSet(pci, PCI_BAR0, 1, 4);
    dev->config = config;
    dev->config_len = configLen;
    // A model with 8 config bytes gets 32 ports.
    dev->num_io_ports = configLen + HEADER_PORTS;
    dev->msix_vector = VIRTIO_NO_VECTOR;
    for (VIRTIO_QUEUE& q : dev->queues)
        q.msix_vector = VIRTIO_NO_VECTOR;
    if (dev->msix_vectors_num)
        msix_cap(pci, VIRTIO_MSIX_CAP_OFFSET, VIRTIO_MSIX_BAR, dev->msix_vectors_num);
    return 1;
}

VIRTIO_QUEUE* PciVirtIOAddQueue(PciVirtIODevice* dev, u32 size, u32 index, VirtIoNotifyFn notify)
{
    if (size > VIRTIO_MAX_QUEUE_SIZE)
        MON_ABORT_AT(1, "PANIC@300.1 { %u, %u }", size, VIRTIO_MAX_QUEUE_SIZE);
    VIRTIO_QUEUE* q = nullptr;
    // A size of 0 marks a free entry. The order of the calls, not index, decides the number by
    // which the guest selects a queue; index is only recorded.
    for (VIRTIO_QUEUE& candidate : dev->queues)
        if (candidate.vq.num == 0) {
            q = &candidate;
            break;
        }
    u32 slot = 0;
    while (slot < VIRTIO_QUEUE_SLOTS && Slots().Slots[slot])
        slot++;
    // Running out of queues in the device or of windows across all devices is fatal.
    if (!q || slot == VIRTIO_QUEUE_SLOTS)
        MON_ABORT_AT(2, "PANIC@300.2 { %u }", index);
    Slots().Slots[slot] = q;
    q->uSlot = slot;
    q->vq.index = index;
    q->vq.num = size;
    q->vq.pfn = 0;
    q->vq.last_avail_idx = 0;
    q->vq.shadow_avail_idx = 0;
    q->owner = dev;
    q->not_cb = notify;
    return q;
}

void PciVirtIOEnableIrqAffinity(PciVirtIODevice* dev, u16 type, u16 instance, u16* affinity)
{
    pci_enable_irq_affinity(dev->pci, type, instance, 0, nullptr, affinity ? &affinity : nullptr);
}

void PciVirtIONotifyQueue(VIRTIO_QUEUE* q)
{
    PciVirtIODevice* dev = q->owner;
    // With MSI-X the queue's own vector is sent and the ISR is not touched.
    if (MsixEnabled(dev)) {
        msix_send_vector(dev->pci, q->msix_vector);
        return;
    }
    SpinLockAcquire(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 51));
    // The line stays up until the guest reads the ISR, so further completions before that add no
    // second raise.
    if (!(dev->isr_reg & VIRTIO_ISR_QUEUE))
        PicRaiseIrq(&dev->irq_info);
    dev->isr_reg |= VIRTIO_ISR_QUEUE;
    SpinLockRelease(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 56));
}

void PciVirtIONotifyQueueIfNeeded(VIRTIO_QUEUE* q)
{
    if (VQueueNeedInterrupt(&q->vq))
        PciVirtIONotifyQueue(q);
}

void PciVirtIONotifyConfig(PciVirtIODevice* dev)
{
    // Before the driver reports itself ready, config changes are dropped; it reads the config
    // while starting up.
    if (!(dev->status_reg & VIRTIO_STATUS_DRIVER_OK))
        return;
    if (MsixEnabled(dev)) {
        msix_send_vector(dev->pci, dev->msix_vector);
        return;
    }
    SpinLockAcquire(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 51));
    if (!(dev->isr_reg & (VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG)))
        PicRaiseIrq(&dev->irq_info);
    // A config change sets the queue bit as well, so a PciVirtIONotifyQueue that follows finds the
    // line already raised.
    dev->isr_reg |= VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG;
    SpinLockRelease(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 56));
    // The guest may have reset the device since the first check. The interrupt is then taken back,
    // so that a reset device does not hold the line up.
    if (!(__atomic_load_n(&dev->status_reg, __ATOMIC_RELAXED) & VIRTIO_STATUS_DRIVER_OK)) {
        SpinLockAcquire(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 62));
        dev->isr_reg = 0;
        PicLowerIrq(&dev->irq_info);
        SpinLockRelease(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 67));
    }
}

// Returns the ISR as it was before clearing. With both bits set, clearing one keeps the line
// raised for the other.
u32 PciVirtIOClearIsr(PciVirtIODevice* dev, u32 bits)
{
    SpinLockAcquire(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 62));
    const u32 old = dev->isr_reg;
    dev->isr_reg &= ~bits;
    if (!dev->isr_reg)
        PicLowerIrq(&dev->irq_info);
    SpinLockRelease(&dev->slock, MON_LOCK_SITE_AT("&vdev->slock", 67));
    return old;
}

namespace {

IoPortClaim PortClaim(PciVirtIODevice* dev)
{
    // The first port is 0 because the base is handed to pci_relocate_ports separately. Registering
    // and unregistering build the same claim here, so they cover the same ports.
    return {.uFirst = 0, .uCount = (u16)dev->num_io_ports, .uReadSizes = IOPORT_SIZES_ALL,
            .uWriteSizes = IOPORT_SIZES_ALL, .uFlags = 0, .pfnRead = PciVirtIORead, .pfnWrite = PciVirtIOWrite,
            .pContext = dev};
}

} // namespace

void PciVirtIORegisterPorts(PciVirtIODevice* dev)
{
    const u32 base = dev->io_base;
    // A nonzero io_base means the ports are claimed. The target base is moved to a local first, so
    // the relocation starts from "none claimed" and does not try to give up ports it never had.
    dev->io_base = 0;
    const IoPortClaim claim = PortClaim(dev);
    pci_relocate_ports(dev->owner, 1, &dev->io_base, base, &claim, 1);
}

void PciVirtIOUnregisterPorts(PciVirtIODevice* dev)
{
    const IoPortClaim claim = PortClaim(dev);
    pci_relocate_ports(dev->owner, 0, &dev->io_base, 0, &claim, 1);
}

void PciVirtIOBeforeResume(PciVirtIODevice* dev)
{
    // Ports go before the rings, while io_base still holds the address they were claimed at.
    if (dev->io_base)
        PciVirtIOUnregisterPorts(dev);
    // The load overwrites the page numbers: the rings' page locks go now.
    for (VIRTIO_QUEUE& q : dev->queues)
        if (q.vq.pfn)
            Unmap(&q);
}

u32 PciVirtIOTuneAfterResume(PciVirtIODevice* dev, u32 bdf, u8* config)
{
    // Without the PCI function there is nothing to attach to, and 0 reports that to the caller.
    PCIDevice_t* pci = PciFindDevice(bdf);
    if (!pci)
        return 0;
    // The loaded base is where the saved machine had the ports.
    if (dev->io_base)
        PciVirtIORegisterPorts(dev);
    // Pointers are set from the running monitor, since addresses from the saved one mean nothing
    // here.
    pci->DevContext = dev;
    dev->config = config;
    return 1;
}

u32 PciVirtIOTuneAfterResumeQueue(PciVirtIODevice* dev, VIRTIO_QUEUE* q)
{
    CVirtIoQueue& vq = q->vq;
    const u32 pfn = vq.pfn;
    const u16 lastAvail = vq.last_avail_idx;
    // The loaded number only says where the ring was. It is cleared until Map has locked and
    // mapped the pages again, and Map sets it back.
    vq.pfn = 0;
    // A failure here is fatal, because the guest believes the ring is in place.
    if (pfn && !Map(dev, q, pfn))
        MON_ABORT_AT(6, "PANIC@300.6 { %d %d %x }", (i32)vq.num, (i32)vq.index, pfn);
    vq.last_avail_idx = lastAvail;
    if (vq.pfn)
        vq.shadow_avail_idx = vq.avail[1];
    if (LogLevelOn(3))
        OutputToLog(3, "PciVirtIOTuneAfterResumeQueue[%p]: %d %d %d, q->mdev_idx %u (%s) not_cb %p, async_cb %p", q,
                    -1, -1, (i32)vq.index, ~0u, "valid", (void*)q->not_cb, (void*)nullptr);
    return 1;
}

bool PciVirtIOQueueLoadable(const PciVirtIODevice* dev)
{
    if (dev->current_queue >= VIRTIO_MAX_QUEUES)
        return false;
    for (const VIRTIO_QUEUE& q : dev->queues) {
        const u64 pfn = q.vq.pfn;
        // Makes the same range check as Map, so an image with a bad ring can be refused before
        // PciVirtIOTuneAfterResumeQueue would abort on it. An unplaced queue passes, a placed one
        // of size 0 does not.
        if (pfn && (!q.vq.num || !PhyMemIsGuestRam(pfn << PAGE_SHIFT, (u64)VringPages(q.vq.num) << PAGE_SHIFT)))
            return false;
    }
    return true;
}

u32 PciVirtIOCmd(PCIDevice_t* pci, u32 event, u32 enabled)
{
    if (event != PCI_EVENT_IO)
        return 0;
    PciVirtIODevice* dev = DeviceOf(pci->DevContext);
    // The model hears of it also while its ports are off (it may serve
    // another window there).
    if (dev->ops && dev->ops->PortsDisabled)
        dev->ops->PortsDisabled(dev);
    // The old ports go even when I/O stays enabled, as the guest may have moved the BAR.
    if (dev->io_base)
        PciVirtIOUnregisterPorts(dev);
    if (enabled) {
        // The low two bits of an I/O BAR are flags: 0xC041 means base 0xC040.
        dev->io_base = PciConfRead(pci, PCI_BAR0, 4) & ~3u;
        PciVirtIORegisterPorts(dev);
    }
    return 0;
}

u32 PciVirtIOGetBarSize(PCIDevice_t* pci, u32 bar)
{
    return bar == 0 ? DeviceOf(pci->DevContext)->num_io_ports : 0;
}

IoPortStatus PciVirtIORead(u16 port, u32 size, u64, void* data, void* context)
{
    PciVirtIODevice* dev = DeviceOf(context);
    if (size == 0 || size > 4)
        return IOPORT_UNSUPPORTED;
    // Config bytes start right after the header, whose length follows the MSI-X state at the time
    // of the access.
    const u32 offset = (u16)(port - dev->io_base), header = HeaderSize(dev);
    if (offset >= header) {
        const u32 d = offset - header;
        // The whole access must fit: with 8 config bytes, 4 bytes at offset 6 fail and read as all
        // ones.
        if (d + size > dev->config_len) {
            memset(data, 0xFF, size);
            return IOPORT_FAILED;
        }
        // The model refreshes its config bytes just before they are copied, so the guest sees
        // current values.
        if (dev->ops && dev->ops->GetConfig)
            dev->ops->GetConfig(dev, dev->config);
        memcpy(data, dev->config + d, size);
        return IOPORT_DONE;
    }
    // Registers match only at their exact starting offset; an access that begins anywhere else in
    // the header keeps this all-ones value.
    u32 value = 0xFFFFFFFF;
    HeaderRead(dev, offset, &value);
    // A narrow read gets the low bytes: 2 bytes of 0x00010003 read as 0x0003.
    memcpy(data, &value, size);
    return IOPORT_DONE;
}

IoPortStatus PciVirtIOWrite(u16 port, u32 size, u64, void* data, void* context)
{
    PciVirtIODevice* dev = DeviceOf(context);
    if (size == 0 || size > 4)
        return IOPORT_UNSUPPORTED;
    const u32 offset = (u16)(port - dev->io_base), header = HeaderSize(dev);
    if (offset >= header) {
        const u32 d = offset - header;
        if (d + size > dev->config_len)
            return IOPORT_FAILED;
        // Stored before SetConfig runs, so the model finds the new bytes in place.
        memcpy(dev->config + d, data, size);
        if (dev->ops && dev->ops->SetConfig)
            dev->ops->SetConfig(dev, dev->config);
        return IOPORT_DONE;
    }
    // Zeroed first so that a 1- or 2-byte write arrives zero-extended.
    u32 value = 0;
    memcpy(&value, data, size);
    HeaderWrite(dev, offset, value);
    return IOPORT_DONE;
}

} // namespace Mon
