// The legacy virtio interface over PCI that every virtio device model
// embeds: the register block in I/O BAR 0 with the device-specific
// configuration behind it, queue selection and ring placement, status and
// ISR, INTx and MSI-X interrupts, reset; and the device side of the split
// rings the driver places in guest memory.
#pragma once

#include "Emulation/VirtIO/PciVirtIOState.h"

namespace Mon {

// Takes whole receive chains into q->segs until their writable length
// covers `wanted`: the number of chains, their segment count in *segCount;
// 0 when wanted is 0 or the ring ran out (everything given back), -1 for a
// malformed chain.
i32 VQueuePopNEntries(CVirtIoQueue* q, VirtIoUsed* result, u32 wanted, u32* segCount, u32 maxChains);
// Publishes n used entries (n <= num); 1, or 0 when not configured.
u32 VQueuePushUsedEntries(CVirtIoQueue* q, const VirtIoUsed* elements, u32 n);
// Gives back the last n chains taken.
void VQueueUnpop(CVirtIoQueue* q, u32 n);
void VQueueDisableNotify(CVirtIoQueue* q);
// The used ring's index as the device last published it (0 unmapped).
u16 VQueueUsedIdx(CVirtIoQueue* q);
// 1 when the driver added entries that the device has not seen.
u32 VQueueEnableNotify(CVirtIoQueue* q);
// 1 when the guest must be interrupted for the entries published since the
// last decision.
u32 VQueueNeedInterrupt(CVirtIoQueue* q);

u32 PciVirtIOInitDevice(PciVirtIODevice* dev, u16 vendorId, u16 deviceId, u16 subsystemId, u8 baseClass, u32 bdf,
                        u32 pin, u8* config, u32 configLen);
VIRTIO_QUEUE* PciVirtIOAddQueue(PciVirtIODevice* dev, u32 size, u32 index, VirtIoNotifyFn notify);
// The device's interrupt affinity: its vectors' entries in the host's
// table under (type, instance); the first one's index also goes to
// *affinity when given.
void PciVirtIOEnableIrqAffinity(PciVirtIODevice* dev, u16 type, u16 instance, u16* affinity);
void PciVirtIONotifyQueue(VIRTIO_QUEUE* queue);
void PciVirtIONotifyQueueIfNeeded(VIRTIO_QUEUE* queue);
void PciVirtIONotifyConfig(PciVirtIODevice* dev);
u32 PciVirtIOClearIsr(PciVirtIODevice* dev, u32 bits);
void PciVirtIORegisterPorts(PciVirtIODevice* dev);
void PciVirtIOUnregisterPorts(PciVirtIODevice* dev);
// Across a state load: the ports and ring mappings given up before it; after
// it the ports claimed again at the loaded base (0 when no function has
// that address) and each queue's ring mapped again at its loaded page with
// its loaded position.
void PciVirtIOBeforeResume(PciVirtIODevice* dev);
u32 PciVirtIOTuneAfterResume(PciVirtIODevice* dev, u32 bdf, u8* config);
u32 PciVirtIOTuneAfterResumeQueue(PciVirtIODevice* dev, VIRTIO_QUEUE* queue);
// The loaded transport words are ones this device can take: a queue
// selector in range, every ring wholly in guest RAM.
bool PciVirtIOQueueLoadable(const PciVirtIODevice* dev);
// The PCI hooks.
u32 PciVirtIOCmd(PCIDevice_t* pci, u32 event, u32 enabled);
u32 PciVirtIOGetBarSize(PCIDevice_t* pci, u32 bar);
// The register block's port handlers (context: the device).
IoPortStatus PciVirtIORead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PciVirtIOWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
