// The types of PciVirtIO.h, by value in monitor state: the prototypes stay
// in PciVirtIO.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

struct PCIDevice_t;
struct PciVirtIODevice;
struct VIRTIO_QUEUE;

constexpr u32 VIRTIO_MAX_QUEUES = 16;
constexpr u32 VIRTIO_MAX_QUEUE_SIZE = 1024;
constexpr u32 VIRTIO_QUEUE_SLOTS = 64;        // ring windows, one per queue in use
constexpr u32 VIRTIO_MAX_SEGMENTS = 1024;
constexpr u16 VIRTIO_NO_VECTOR = 0xFFFF;
constexpr u32 VIRTIO_RING_ALIGN = 4096;

// Device status.
constexpr u8 VIRTIO_STATUS_ACKNOWLEDGE = 0x01;
constexpr u8 VIRTIO_STATUS_DRIVER = 0x02;
constexpr u8 VIRTIO_STATUS_DRIVER_OK = 0x04;
constexpr u8 VIRTIO_STATUS_FAILED = 0x80;
// ISR status.
constexpr u32 VIRTIO_ISR_QUEUE = 0x1;
constexpr u32 VIRTIO_ISR_CONFIG = 0x2;
// Feature bits of the transport and the rings.
constexpr u32 VIRTIO_F_NOTIFY_ON_EMPTY = 1u << 24;
constexpr u32 VIRTIO_F_EVENT_IDX = 1u << 29;
constexpr u32 VIRTIO_F_BAD_FEATURE = 1u << 30;

// The register block, offsets from the I/O base.
enum VirtIoRegister : u32 {
    VIRTIO_PCI_HOST_FEATURES = 0,
    VIRTIO_PCI_GUEST_FEATURES = 4,
    VIRTIO_PCI_QUEUE_PFN = 8,
    VIRTIO_PCI_QUEUE_NUM = 12,
    VIRTIO_PCI_QUEUE_SEL = 14,
    VIRTIO_PCI_QUEUE_NOTIFY = 16,
    VIRTIO_PCI_STATUS = 18,
    VIRTIO_PCI_ISR = 19,
    VIRTIO_MSI_CONFIG_VECTOR = 20,
    VIRTIO_MSI_QUEUE_VECTOR = 22,
};
constexpr u32 VIRTIO_HEADER_SIZE = 20;
constexpr u32 VIRTIO_HEADER_SIZE_MSIX = 24;
constexpr u32 VIRTIO_MSIX_CAP_OFFSET = 0x68;
constexpr u32 VIRTIO_MSIX_BAR = 1;

// --- the split ring in guest memory ---

constexpr u16 VRING_DESC_F_NEXT = 0x1;
constexpr u16 VRING_DESC_F_WRITE = 0x2;
constexpr u16 VRING_AVAIL_F_NO_INTERRUPT = 0x1;
constexpr u16 VRING_USED_F_NO_NOTIFY = 0x1;

struct VringDesc {
    u64 addr;
    u32 len;
    u16 flags;
    u16 next;
};
MON_CHECK_SIZE(VringDesc, 16);

struct VringUsedElem {
    u32 id;                    // head of the chain
    u32 len;                   // bytes the device wrote
};
MON_CHECK_SIZE(VringUsedElem, 8);

// One buffer of a chain taken from the ring.
struct VirtIoSegment {
    u64 addr;
    u32 len;
    u32 _rsv;
};
MON_CHECK_SIZE(VirtIoSegment, 16);

// A chain given back to the driver.
struct VirtIoUsed {
    u32 id;
    u32 len;
};

// Sizes of the ring's two 4096-aligned parts for a queue of n entries.
constexpr u32 VringDescAvailBytes(u32 n) { return 16 * n + 2 * (3 + n); }
constexpr u32 VringUsedOffset(u32 n) { return (VringDescAvailBytes(n) + VIRTIO_RING_ALIGN - 1) & ~(VIRTIO_RING_ALIGN - 1); }
constexpr u32 VringPages(u32 n) { return (VringUsedOffset(n) + ((6 + 8 * n + VIRTIO_RING_ALIGN - 1) & ~(VIRTIO_RING_ALIGN - 1))) / VIRTIO_RING_ALIGN; }

// The ring state of one queue. Every operation does nothing while pfn is 0.
struct CVirtIoQueue {
    u32 index;
    u32 num;                   // queue size, at most 1024; 0 = not in use
    u32 pfn;                   // the ring's guest page; 0 = not configured
    u32 features;              // the driver's accepted features
    volatile VringDesc* desc;
    volatile u16* avail;       // flags, idx, ring[num], used_event
    volatile u8* used;         // flags, idx, ring[num] of VringUsedElem, avail_event
    u16 last_avail_idx;        // the next available entry the device takes
    u16 shadow_avail_idx;      // the available idx as last read
    u16 signalled_used;        // the used idx at the last interrupt decision
    u8 signalled_used_valid;
    u8 notify_off;
    VirtIoSegment segs[VIRTIO_MAX_SEGMENTS];

    // Takes the next chain into segs (capacity entries): its head, -2 when
    // there is none or the ring is not configured, -1 for a malformed chain
    // (nothing taken). out counts the device-readable descriptors, in the
    // writable ones.
    i32 PopAvailEntry(VirtIoSegment* segments, u32 capacity, u32* out, u32* in);
};

// --- the transport ---

using VirtIoNotifyFn = void (*)(PciVirtIODevice* dev, VIRTIO_QUEUE* queue);

struct VIRTIO_QUEUE {
    CVirtIoQueue vq;
    u16 msix_vector;
    u32 uSlot;                 // ring window index while the record is in use
    PciVirtIODevice* owner;
    VirtIoNotifyFn not_cb;     // the driver kicked the queue
};

// The device model's callbacks, each optional.
struct PciVirtIOOps {
    u32 (*GetFeatures)(PciVirtIODevice* dev);
    void (*AckFeatures)(PciVirtIODevice* dev);
    void (*GetConfig)(PciVirtIODevice* dev, u8* config);
    void (*SetConfig)(PciVirtIODevice* dev, u8* config);
    void (*ResetDevice)(PciVirtIODevice* dev);
    void (*StatusChanged)(PciVirtIODevice* dev, u32 status);
    void (*QueueMapped)(PciVirtIODevice* dev, VIRTIO_QUEUE* queue, u32 mapped);
    void (*PortsDisabled)(PciVirtIODevice* dev);
};

struct PciVirtIODevice {
    PCIDevice_t* pci;
    DevIrqInfo irq_info;
    SpinLock slock;            // isr_reg and the INTx line
    u32 status_reg;
    u32 isr_reg;
    u16 current_queue;         // always below 16
    u32 acked_features;
    u32 config_len;
    u8* config;
    u32 io_base;               // BAR 0 while I/O decode is on, else 0
    u32 num_io_ports;          // config_len + 24
    u16 msix_vector;           // configuration-change vector
    u32 msix_vectors_num;      // set by the model before start-up; 0 = no MSI-X
    VIRTIO_QUEUE queues[VIRTIO_MAX_QUEUES];
    const PciVirtIOOps* ops;
    u8 flags;                  // the device model's
    char owner[16];            // "virtio BB:DD.F", the owner of its ports
};

// g_VirtIoSlots: the queue records in use, by ring window.
struct VirtIoSlotTable {
    VIRTIO_QUEUE* Slots[VIRTIO_QUEUE_SLOTS];
};

extern VirtIoSlotTable g_VirtIoSlots;

} // namespace Mon
