// The virtio-net model of a card.
#include "Emulation/Network/VirtioNet.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/NetCards.h"
#include "Emulation/Network/OemNet.h"
#include "Emulation/VirtIO/PciVirtIO.h"
#include "Std/Runtime.h"

// Turns the virtio PCI layer's callbacks and the card's notify hook into requests to the host, and
// moves received frames into guest buffers. virtio_net_init installs the hooks and virtio_pci_init
// builds the PCI function with its queues. Guest register writes come in through VIRTIO_NET_OPS,
// kicks through RxNotify, TxNotify and Ctrl. virtio_notify, run under the card lock, reports link
// changes and transmit completions and calls ReceivePass unless the host fills the receive queue.
// A card can switch to the paravirtual model and back, so hooks, ports, interrupt and offload
// flags are handed over in a fixed order.
#define MON_SOURCE_FILE "Emulation\\Network\\virtio"

namespace Mon {

namespace {

constexpr u32 RX_QUEUE_SIZE = 256, TX_QUEUE_SIZE = 256, CTRL_QUEUE_SIZE = 64;
constexpr u32 MRG_MAX_BUFFERS = 256;
// The guest is told after this many delivered frames and once more at the end of a pass: 300
// frames give notifications after 130, 260 and 300.
constexpr u32 RX_NOTIFY_BATCH = 130;
// Byte offsets in the device configuration: the station address fills bytes 0 to 5, the 16-bit
// link status bytes 6 and 7, the 32-bit switch word bytes 8 to 11.
constexpr u32 CONFIG_STATUS = 6, CONFIG_SWITCH = 8;
// The first two lie in ordinary PCI configuration space; 0x100 is where PCI Express extended
// capabilities begin.
constexpr u32 PM_CAP = 0x40, PCIE_CAP = 0x48, DSN_CAP = 0x100;
constexpr u32 MSIX_VECTORS = 3;
// Control classes and commands.
constexpr u8 CTRL_RX = 0, CTRL_RX_PROMISC = 0, CTRL_MAC = 1, CTRL_MAC_TABLE_SET = 0, CTRL_MAC_ADDR_SET = 1;
constexpr u8 CTRL_OK = 0, CTRL_ERR = 1;

// Steps back from the embedded vdev to the card around it, so dev must be the one inside a
// NETCARDS_STATE; a free-standing PciVirtIODevice would give a wild pointer.
NETCARDS_STATE* CardOf(PciVirtIODevice* dev)
{
    return reinterpret_cast<NETCARDS_STATE*>(reinterpret_cast<u8*>(dev) - __builtin_offsetof(NETCARDS_STATE, virtio) -
                                             __builtin_offsetof(VirtioNetState, vdev));
}

VirtioNetState& V(NETCARDS_STATE* card) { return card->virtio; }
NetBuffHeader* Buf(NETCARDS_STATE* card) { return card->pNetBuf; }

void Lock(NETCARDS_STATE* card) { SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE); }
void Unlock(NETCARDS_STATE* card) { SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE); }

// Packs the address with its first byte lowest: 52:54:00:12:34:56 becomes 0x563412005452. The top
// 16 bits stay zero.
u64 MacArgument(const u8 mac[6])
{
    u64 v = 0;
    for (u32 i = 0; i < 6; i++)
        v |= (u64)mac[i] << (8 * i);
    return v;
}

// The card's address, the guest-visible configuration and the host must agree, so a change of
// address goes through here.
void SetMac(NETCARDS_STATE* card, const u8 mac[6])
{
    memcpy(card->aPhyAddress, mac, 6);
    memcpy(V(card).config, mac, 6);
    net_post_reriz_request(card, NETREQ_SET_MAC, MacArgument(mac));
}

// Receiving off and the frames waiting for the guest dropped.
void StopReceiving(NETCARDS_STATE* card)
{
    // Receiving goes off before the ring is emptied, so that frames do not arrive behind the drop.
    // The card lock is taken here, so callers must not hold it.
    net_rx_disable(card);
    Lock(card);
    NetRecvDrop(card);
    Unlock(card);
}

u32 GetFeatures(PciVirtIODevice* dev)
{
    NETCARDS_STATE* card = CardOf(dev);
    const u32 features = AtomicRead32(&Buf(card)->host_feat);
    if (LogLevelOn(2))
        OutputToLog(2, "[NET%d][VIRTIO] GetFeatures (vdev:%p, fe:%08x)", card->cIndex, dev, features);
    return features;
}

// Publishes the driver's feature choice in the shared buffer header first and posts the request
// last, so the host finds the new words when it handles it.
void AckFeatures(PciVirtIODevice* dev)
{
    NETCARDS_STATE* card = CardOf(dev);
    NetBuffHeader* b = Buf(card);
    AtomicWrite32(&b->acked_feat, dev->acked_features);
    OutputToLog(0, "[NET%d][VIRTIO] AckFeatures (vdev:%p, host_feat:%08x, acked_feat:%08x)", card->cIndex, dev,
                AtomicRead32(&b->host_feat), dev->acked_features);
    const u32 offload = AtomicRead32(&b->offload_flags);
    // Starting from NET_OFFLOAD_VIRTIO, a guest with GUEST_CSUM gets 6 | 3 = 7, one without it 6 &
    // ~3 = 4.
    AtomicWrite32(&b->offload_flags, (dev->acked_features & VIRTIO_NET_F_GUEST_CSUM) ? offload | NET_OFFLOAD_GUEST_CSUM
                                                                                    : offload & ~NET_OFFLOAD_GUEST_CSUM);
    net_post_reriz_request(card, NETREQ_VIRTIO_FEATURES, 0);
}

void ConfigRead(PciVirtIODevice* dev, u8* config)
{
    // A cable word of 0 means connected and yields status bit 0, link up in virtio-net. It is
    // worked out at the read, so the guest sees the present state even before virtio_notify
    // reports the change.
    const u16 status = AtomicRead32(&Buf(CardOf(dev))->cable) == 0 ? 1 : 0;
    memcpy(config + CONFIG_STATUS, &status, sizeof status);
}

// Handles a guest write to the configuration. Without the switch value in the word at offset 8 it
// can only change the station address; with it, the card leaves virtio-net for the paravirtual
// model.
void ReassignToOem(PciVirtIODevice* dev, u8* config)
{
    NETCARDS_STATE* card = CardOf(dev);
    u32 word;
    memcpy(&word, config + CONFIG_SWITCH, sizeof word);
    if (word != NET_OEM_SWITCH_VALUE) {
        if (memcmp(config, card->aPhyAddress, 6) != 0)
            SetMac(card, config);
        return;
    }
    // The word is wiped so that a later write to another configuration byte does not find the
    // switch value again.
    memset(config + CONFIG_SWITCH, 0, 4);
    if (LogLevelOn(3))
        OutputToLog(3, "[card %d] virtio_reassign_to_oem", card->cIndex);
    Lock(card);
    // The idle hook keeps virtio_notify off the queues while the card changes hands.
    card->NotifyHook = net_idle_notify;
    Unlock(card);
    PciVirtIOClearIsr(dev, ~0u);
    net_post_reriz_request(card, NETREQ_TO_OEM, 0);
    // The port base is taken before the virtio ports are unregistered, because the paravirtual
    // card answers at the same window and virtio_reassign_to_virtio later hands it back.
    card->uBaseAddress = dev->io_base;
    card->Int = dev->irq_info;
    PciVirtIOUnregisterPorts(dev);
    oem_attach(card);
    AtomicWrite32(&Buf(card)->offload_flags, 0);
    Lock(card);
    oem_enter(card);
    Unlock(card);
}

// Out of the paravirtual card, the virtio ports not yet back.
void LeaveOem(NETCARDS_STATE* card)
{
    // Makes the call harmless for a card already in virtio-net mode, which matters because
    // ResourceChanged calls it whenever the ports are disabled.
    if (card->cType != NET_MODEL_OEM)
        return;
    card->Int = V(card).vdev.irq_info;
    // The card's bit leaves the poll mask while the timer is stopped, and the timer then starts
    // again for the bits that remain.
    NetStopPollTimer();
    NetPollMaskClear(card->cIndex);
    NetStartPollTimer(NET_POLL_TIMER_USEC);
    Lock(card);
    card->NotifyHook = net_idle_notify;
    Unlock(card);
    oem_detach(card);
    net_post_reriz_request(card, NETREQ_TO_VIRTIO, 0);
    StopReceiving(card);
    card->cType = NET_MODEL_VIRTIO;
    AtomicWrite32(&Buf(card)->offload_flags, NET_OFFLOAD_VIRTIO);
    Lock(card);
    // The virtio hooks come last, once the model type and offload flags are those of a virtio-net
    // card.
    card->NotifyHook = virtio_notify;
    card->DumpHook = virtio_dump;
    Unlock(card);
}

void ResourceChanged(PciVirtIODevice* dev) { LeaveOem(CardOf(dev)); }

void Reset(PciVirtIODevice* dev)
{
    NETCARDS_STATE* card = CardOf(dev);
    if (LogLevelOn(2))
        OutputToLog(2, "virtio_reset [card %d]", card->cIndex);
    StopReceiving(card);
    net_post_reriz_request(card, NETREQ_DEVICE_RESET, 0);
}

// Acts only when DRIVER_OK flips, found by XOR with the previous status: 3 to 7 differs in bit 4
// and starts the card, while 1 to 3 leaves it alone.
void SetStatus(PciVirtIODevice* dev, u32 status)
{
    NETCARDS_STATE* card = CardOf(dev);
    const u32 old = V(card).uLastStatus;
    V(card).uLastStatus = status;
    if (!((old ^ status) & VIRTIO_STATUS_DRIVER_OK))
        return;
    if (!(status & VIRTIO_STATUS_DRIVER_OK)) {
        StopReceiving(card);
        net_post_reriz_request(card, NETREQ_DEVICE_RESET, 0);
        return;
    }
    // A driver start puts the configured address back if another is in use, for instance one set
    // by an earlier driver.
    if (memcmp(card->aConfiguredMac, card->aPhyAddress, 6) != 0)
        SetMac(card, card->aConfiguredMac);
    net_rx_enable(card, 0);
    // Kicks for new receive buffers are not needed while there are some to use; ReceivePass asks
    // for them when a pop comes back empty.
    if (V(card).rxq)
        VQueueDisableNotify(&V(card).rxq->vq);
}

// Tells the host where a ring lies, or 0 when it is unmapped. The control queue is served in the
// monitor, so the host hears nothing of it.
void QueueMapped(PciVirtIODevice* dev, VIRTIO_QUEUE* queue, u32 mapped)
{
    NETCARDS_STATE* card = CardOf(dev);
    const u32 index = queue->vq.index;
    if (index != VIRTIO_NET_RX_QUEUE && index != VIRTIO_NET_TX_QUEUE)
        return;
    u64 argument = 0;
    if (mapped) {
        // Widened before the multiplication: with 4096-byte pages, page 0x100000 lies at
        // 0x100000000, which does not fit in 32 bits.
        argument = (u64)queue->vq.pfn * PAGE_SIZE;
        // A freshly mapped ring counts its used entries from 0, so the index last reported must
        // start there too.
        if (index == VIRTIO_NET_TX_QUEUE)
            V(card).uTxUsedSeen = 0;
    } else if (index == VIRTIO_NET_RX_QUEUE) {
        StopReceiving(card);
    }
    net_post_reriz_request(card, index == VIRTIO_NET_RX_QUEUE ? NETREQ_VIRTIO_RX_RING : NETREQ_VIRTIO_TX_RING,
                           argument);
}

// The guest's kick of the receive queue.
void RxNotify(PciVirtIODevice* dev, VIRTIO_QUEUE* queue)
{
    NETCARDS_STATE* card = CardOf(dev);
    NetStatAdd(card, NET_STAT_RX_KICKS);
    // When the host fills the queue, the kick is passed on by waking its async device, unless an
    // activation is already pending and will cover this kick as well.
    if (AtomicRead32(&Buf(card)->host_flags) & NET_HOST_SERVES_RX) {
        if (!AsyncDevIsActivationPending(card->iAsyncDev))
            SendAsyncProcessActivate3(card->iAsyncDev);
        return;
    }
    // Otherwise the monitor fills the queue: further kicks are turned off and the work is left to
    // the card's scheduled notify.
    VQueueDisableNotify(&queue->vq);
    net_schedule_notify(card);
}

void TxNotify(PciVirtIODevice* dev, VIRTIO_QUEUE*)
{
    NETCARDS_STATE* card = CardOf(dev);
    if (!AsyncDevIsActivationPending(card->iAsyncDev))
        SendAsyncProcessActivate3(card->iAsyncDev);
}

// Writes length bytes at offset `at` of the frame the chain's segments
// hold.
void WriteSegments(const CVirtIoQueue& q, u32 segments, u32 at, const u8* bytes, u32 length)
{
    // Treats the segments as one run of bytes. With segments of 4 and 1500 bytes, a 12-byte write
    // at 0 puts 4 bytes in the first and 8 in the second; a write at 12 then starts at offset 8 of
    // the second. Bytes beyond the last segment are dropped.
    for (u32 s = 0; s < segments && length; s++) {
        const VirtIoSegment& seg = q.segs[s];
        if (at >= seg.len) {
            at -= seg.len;
            continue;
        }
        const u32 part = seg.len - at < length ? seg.len - at : length;
        PhyMemWrite(seg.addr + at, part, bytes);
        bytes += part;
        length -= part;
        at = 0;
    }
}

// Frames of the card's receive ring into the guest's receive buffers.
// Card lock held.
void ReceivePass(NETCARDS_STATE* card)
{
    VIRTIO_QUEUE* queue = V(card).rxq;
    NetBuffHeader* b = Buf(card);
    // Cleared before the ring is looked at, so a flag raised during the pass survives and brings
    // another pass.
    AtomicWrite32(&b->recv_pending, 0);
    if (!queue || !queue->vq.pfn)
        return;
    CVirtIoQueue& q = queue->vq;
    const bool merge = (AtomicRead32(&b->acked_feat) & VIRTIO_NET_F_MRG_RXBUF) != 0;
    // The mergeable header is 12 bytes, the plain one 10. The driver lays out its buffers by the
    // features it acknowledged, so the wrong size would shift the frame by two bytes.
    const u32 headerBytes = merge ? VIRTIO_NET_HDR_MRG_BYTES : VIRTIO_NET_HDR_BYTES;
    const u32 most = merge ? MRG_MAX_BUFFERS : 1;
    VirtIoUsed* used = V(card).aRxUsed;
    u32 count = 0;
    bool retried = false;
    for (;;) {
        const u8* entry;
        const i32 got = NetRecvPeek(card, &entry);
        if (got < 0)
            break;
        const u32 length = (u32)got;
        // The ring word at the head carries the frame's checksum flag and must be read before
        // NetRecvSkip moves the head on.
        const u16 word = NetRingWordAt(NetRecvRing(b), AtomicRead32(&b->recv_head));
        // One copy: the host may rewrite its ring meanwhile.
        u8 frame[NET_MAX_FRAME];
        memcpy(frame, entry, length);
        u32 segments;
        // Asks for buffers for header and frame together. A positive n is the number of chains
        // taken, more than one only with merging.
        const i32 n = VQueuePopNEntries(&q, used, length + headerBytes, &segments, most);
        if (n == 0) {
            // No buffers: kicks are turned on, and a true result from VQueueEnableNotify earns one
            // more try with kicks off again. The retry is granted once in a row, so the loop
            // cannot spin. The frame is not skipped and stays in the card's ring.
            if (retried || !VQueueEnableNotify(&q))
                break;
            VQueueDisableNotify(&q);
            retried = true;
            continue;
        }
        retried = false;
        if (n < 0) {
            // A failed pop costs this frame; leaving it at the head would block the ones behind
            // it.
            NetRecvSkip(card, length);
            continue;
        }
        u8 header[VIRTIO_NET_HDR_MRG_BYTES] = {};
        if (word & NET_RECV_CHECKSUMS_OK)
            header[0] = VIRTIO_NET_HDR_F_DATA_VALID;
        if (merge) {
            const u16 buffers = (u16)n;
            // Bytes 10 and 11 of the mergeable header tell the driver how many buffers the frame
            // covers.
            memcpy(header + 10, &buffers, sizeof buffers);
        }
        WriteSegments(q, segments, 0, header, headerBytes);
        WriteSegments(q, segments, headerBytes, frame, length);
        // The used entries are pushed only after header and frame are written, because the driver
        // may read the buffers as soon as it sees them. The frame then leaves the card's ring.
        VQueuePushUsedEntries(&q, used, (u32)n);
        NetRecvSkip(card, length);
        if (++count == RX_NOTIFY_BATCH) {
            PciVirtIONotifyQueueIfNeeded(queue);
            count = 0;
        }
    }
    if (count)
        PciVirtIONotifyQueueIfNeeded(queue);
}

// The host's transmit completions: the used index it moved since the
// guest was last told. Card lock held.
void TxCompletions(NETCARDS_STATE* card)
{
    VIRTIO_QUEUE* queue = V(card).txq;
    if (!queue || !queue->vq.pfn)
        return;
    const u16 used = VQueueUsedIdx(&queue->vq);
    // Tested for inequality rather than order, so the 16-bit index may wrap from 65535 to 0.
    if (used == V(card).uTxUsedSeen)
        return;
    V(card).uTxUsedSeen = used;
    PciVirtIONotifyQueue(queue);
}

// The control queue's segment s as bytes: up to `length` read, the count
// read returned (0 past the chain).
u32 ReadSegment(const VirtIoSegment* segs, u32 total, u32 s, void* out, u32 length)
{
    if (s >= total)
        return 0;
    const u32 n = segs[s].len < length ? segs[s].len : length;
    if (n)
        PhyMemRead(segs[s].addr, n, out);
    return n;
}

// Serves one control chain: segment 0 holds class and command, segment 1 the argument, and the
// last segment takes the acknowledgement byte. That is why fewer than three segments are returned
// unprocessed.
void Ctrl(PciVirtIODevice* dev, VIRTIO_QUEUE* queue)
{
    NETCARDS_STATE* card = CardOf(dev);
    VirtIoSegment* segs = queue->vq.segs;
    u32 out, in;
    const i32 head = queue->vq.PopAvailEntry(segs, VIRTIO_MAX_SEGMENTS, &out, &in);
    if (head < 0)
        return;
    const u32 total = out + in, last = total - 1;
    u8 ack = CTRL_ERR;
    bool answer = false;
    u8 command[2];
    if (total >= 3) {
        if (ReadSegment(segs, total, 0, command, 2) < 2) {
            OutputToLog(0, "vio_read_chunk(qid %d) bad chunk_idx %d", VIRTIO_NET_CTRL_QUEUE, 0);
        } else if (command[0] == CTRL_RX && command[1] == CTRL_RX_PROMISC) {
            u8 on;
            if (ReadSegment(segs, total, 1, &on, 1) < 1) {
                OutputToLog(0, "vio_read_chunk(qid %d) bad chunk_idx %d", VIRTIO_NET_CTRL_QUEUE, 1);
            } else {
                net_rx_set_promisc(card, on);
                ack = CTRL_OK;
                answer = true;
            }
        } else if (command[0] == CTRL_MAC && command[1] == CTRL_MAC_ADDR_SET) {
            u8 mac[6];
            if (ReadSegment(segs, total, 1, mac, 6) < 6) {
                OutputToLog(0, "vio_read_chunk(qid %d) bad chunk_idx %d", VIRTIO_NET_CTRL_QUEUE, 1);
            } else {
                if (memcmp(mac, card->aPhyAddress, 6) != 0)
                    SetMac(card, mac);
                ack = CTRL_OK;
                answer = true;
            }
        } else {
            if (LogLevelOn(1))
                OutputToLog(1, "virtio_ctrl: note: command %d:%d is not supported", command[0], command[1]);
            // Other receive-mode commands and the MAC table are acknowledged without effect, so a
            // driver that sends them carries on. Commands of other classes get no acknowledgement
            // byte.
            if (command[0] == CTRL_RX || (command[0] == CTRL_MAC && command[1] == CTRL_MAC_TABLE_SET)) {
                ack = CTRL_OK;
                answer = true;
            }
        }
        if (answer) {
            if (segs[last].len)
                PhyMemWrite(segs[last].addr, 1, &ack);
            else
                OutputToLog(0, "vio_write_chunk(qid %d) bad chunk_idx %d", VIRTIO_NET_CTRL_QUEUE, (i32)last);
        }
    }
    // The chain goes back to the driver whatever became of the command, since its descriptors
    // would otherwise stay taken.
    const VirtIoUsed done = {(u32)head, 0};
    VQueuePushUsedEntries(&queue->vq, &done, 1);
    PciVirtIONotifyQueueIfNeeded(queue);
}

const PciVirtIOOps VIRTIO_NET_OPS = {
    .GetFeatures = GetFeatures,
    .AckFeatures = AckFeatures,
    .GetConfig = ConfigRead,
    .SetConfig = ReassignToOem,
    .ResetDevice = Reset,
    .StatusChanged = SetStatus,
    .QueueMapped = QueueMapped,
    .PortsDisabled = ResourceChanged,
};

} // namespace

// Only sets the hooks; the PCI function is built later, when PciInitHook runs virtio_pci_init.
void virtio_net_init(NETCARDS_STATE* card)
{
    card->PciInitHook = virtio_pci_init;
    card->NotifyHook = virtio_notify;
    card->DumpHook = virtio_dump;
}

void virtio_pci_init(NETCARDS_STATE* card)
{
    VirtioNetState& v = V(card);
    PciVirtIODevice& dev = v.vdev;
    if (SystemFlagGetU32("devices.net.virtio.msi", 1))
        dev.msix_vectors_num = MSIX_VECTORS;
    PciVirtIOInitDevice(&dev, VIRTIO_VENDOR_ID, VIRTIO_NET_DEVICE_ID, VIRTIO_NET_SUBSYSTEM, 2,
                        netcard_pci_addr(card->cIndex), 1, v.config, VIRTIO_NET_CONFIG_BYTES);
    // Starts from the present link state, so the first virtio_notify reports a change only if
    // there has been one.
    v.bLinkUp = AtomicRead32(&Buf(card)->cable) == 0 ? 1 : 0;
    AtomicWrite32(&Buf(card)->offload_flags, NET_OFFLOAD_VIRTIO);
    memcpy(v.config, card->aPhyAddress, 6);
    dev.ops = &VIRTIO_NET_OPS;
    card->pPciDevice = dev.pci;
    u16* affinity = card->Monev.pDesc ? &card->Monev.pDesc->uAffinityIndex : nullptr;
    PciVirtIOEnableIrqAffinity(&dev, ASYNC_DEV_TYPE_NET_NIC, card->cIndex, affinity);
    v.rxq = PciVirtIOAddQueue(&dev, RX_QUEUE_SIZE, VIRTIO_NET_RX_QUEUE, RxNotify);
    v.txq = PciVirtIOAddQueue(&dev, TX_QUEUE_SIZE, VIRTIO_NET_TX_QUEUE, TxNotify);
    v.ctrlq = PciVirtIOAddQueue(&dev, CTRL_QUEUE_SIZE, VIRTIO_NET_CTRL_QUEUE, Ctrl);
    // Bit 4 of the PCI status register says that a capability list exists; without it a guest
    // would not look for the capabilities added below.
    PciConfSet(dev.pci, PCI_STATUS, PciConfRead(dev.pci, PCI_STATUS, 2) | 0x10, 2);
    pci_add_pm_cap(dev.pci, PM_CAP, 0x22, 0);
    pci_add_pcie_cap(dev.pci, PCIE_CAP);
    // The serial number comes from the configured address, so it does not follow an address set by
    // the guest.
    net_add_dsn_cap(dev.pci, DSN_CAP, card->aConfiguredMac);
}

void virtio_notify(NETCARDS_STATE* card)
{
    VirtioNetState& v = V(card);
    const u8 up = AtomicRead32(&Buf(card)->cable) == 0 ? 1 : 0;
    // The interrupt only says that the configuration changed; the driver then reads the status,
    // which ConfigRead supplies.
    if (up != v.bLinkUp) {
        v.bLinkUp = up;
        PciVirtIONotifyConfig(&v.vdev);
    }
    TxCompletions(card);
    if (AtomicRead32(&Buf(card)->host_flags) & NET_HOST_SERVES_RX) {
        // Here the flag means the host has already filled guest buffers, so the guest only needs
        // telling. The exchange reads and clears in one step, so a flag set at the same moment is
        // not lost.
        if (AtomicXchg32(&Buf(card)->recv_pending, 0) && v.rxq)
            PciVirtIONotifyQueue(v.rxq);
    } else if (AtomicRead32(&Buf(card)->recv_pending)) {
        ReceivePass(card);
    }
}

void virtio_dump(NETCARDS_STATE* card)
{
    const PciVirtIODevice& d = V(card).vdev;
    OutputToLogNoFlags("virtio network: base_io_addr = %08x, num_io_ports = %d, status = %08x, isr = %08x, cur_queue = %d",
                       d.io_base, d.num_io_ports, d.status_reg, d.isr_reg, d.current_queue);
    for (u32 i = 0; i < 2; i++) {
        const CVirtIoQueue& q = d.queues[i].vq;
        // The used index lives in the ring itself, so it is read only while a page is mapped; an
        // unmapped queue shows 0.
        OutputToLogNoFlags("virtio network queue[%d]: idx = %d, tag = %d, num = %d,  pfn = %08x, desc = %p, avail= %p, "
                           "used = %p, last_avail_idx = %d",
                           i, q.pfn ? VQueueUsedIdx(const_cast<CVirtIoQueue*>(&q)) : 0, q.index, q.num, q.pfn,
                           (const void*)q.desc, (const void*)q.avail, (const void*)q.used, q.last_avail_idx);
    }
}

void virtio_reassign_to_virtio(NETCARDS_STATE* card)
{
    if (LogLevelOn(3))
        OutputToLog(3, "virtio_reassign_to_virtio");
    // The window held the virtio function's ports.
    const u32 base = card->uBaseAddress;
    LeaveOem(card);
    // The base saved above is set only after LeaveOem has detached the paravirtual card, and
    // before registration, which needs it.
    V(card).vdev.io_base = base;
    PciVirtIORegisterPorts(&V(card).vdev);
}

void virtio_before_resume(NETCARDS_STATE* card) { PciVirtIOBeforeResume(&V(card).vdev); }

void virtio_resume_attach(NETCARDS_STATE* card)
{
    VirtioNetState& v = V(card);
    PciVirtIODevice& dev = v.vdev;
    memcpy(v.config, card->aPhyAddress, 6);
    // In the paravirtual mode the window at uBaseAddress holds the ports
    // and the virtio block has none (io_base 0).
    const bool oem = card->cType != NET_MODEL_VIRTIO;
    if (!PciVirtIOTuneAfterResume(&dev, netcard_pci_addr(card->cIndex), v.config))
        return;
    // Neither 0 nor 1, so the next virtio_notify finds a difference and reports the link whatever
    // its state.
    v.bLinkUp = 0xFF;
    AtomicWrite32(&Buf(card)->acked_feat, dev.acked_features);
    VIRTIO_QUEUE* const queues[] = {v.rxq, v.txq, v.ctrlq};
    for (VIRTIO_QUEUE* q : queues)
        PciVirtIOTuneAfterResumeQueue(&dev, q);
    // SetStatus compares against this word; without the loaded status, a running driver's next
    // write would look like a fresh start.
    v.uLastStatus = dev.status_reg;
    // Completions are counted from where the loaded ring stands. An unmapped ring starts at 0, as
    // in QueueMapped.
    v.uTxUsedSeen = v.txq->vq.pfn ? VQueueUsedIdx(&v.txq->vq) : 0;
    // The host of a resumed machine knows nothing of the rings.
    net_post_reriz_request(card, NETREQ_VIRTIO_FEATURES, 0);
    if (v.txq->vq.pfn)
        net_post_reriz_request(card, NETREQ_VIRTIO_TX_RING, (u64)v.txq->vq.pfn * PAGE_SIZE);
    if (v.rxq->vq.pfn)
        net_post_reriz_request(card, NETREQ_VIRTIO_RX_RING, (u64)v.rxq->vq.pfn * PAGE_SIZE);
    // A card saved in paravirtual mode attaches there again and must not get the virtio hooks set
    // below.
    if (oem) {
        card->Int = dev.irq_info;
        oem_attach(card);
        AtomicWrite32(&Buf(card)->offload_flags, 0);
        Lock(card);
        oem_enter(card);
        Unlock(card);
        return;
    }
    Lock(card);
    card->NotifyHook = virtio_notify;
    card->DumpHook = virtio_dump;
    Unlock(card);
    // Acts as if the guest had kicked the queue, so receiving resumes without waiting for a real
    // kick.
    if (v.rxq->vq.pfn)
        RxNotify(&dev, v.rxq);
}

} // namespace Mon
