// The virtio memory balloon. Inflated pages go back to the host through the
// working set; deflated ones come back on the guest's next access. The
// host-shared flag word is also the host's, so it changes only by
// compare-and-swap.
#include "Emulation/Tools/Balloon.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCall.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/Ws.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Tools/BalloonState.h"
#include "Emulation/VirtIO/PciVirtIO.h"
#include "Std/Runtime.h"

namespace Mon {

// Presents a balloon device whose queues carry lists of guest frame numbers. PciBalloonInit picks
// the IDs and the frame number width by OS family and gives both queues one handler, which copies
// each list into a staging buffer and passes it to the working set. Sizes travel separately: a
// configuration read fetches the host's target and flags, and a configuration write publishes the
// guest's actual size. After a resume the flow of the target reverses, and the restored device
// state is written to the host's words.
PciBalloonDevState g_PciBalloon;

namespace {

constexpr u32 OS_FAMILY_WINDOWS = 8;
constexpr u32 OS_FAMILY_LINUX = 9;
constexpr u32 OS_FAMILY_OTHER_KVM = 15;
constexpr u32 BALLOON_QUEUE_SIZE = 128;
constexpr u32 BALLOON_INFLATE_QUEUE = 0;
constexpr u32 BALLOON_DEFLATE_QUEUE = 1;
// Deflate when the guest runs out of memory.
constexpr u32 BALLOON_HOST_FEATURES = 0x4;
constexpr u32 BALLOON_CHUNK_BYTES = 4096;
constexpr u32 BALLOON_PIN_INTB = 2;

PciBalloonDevState& B() { return g_PciBalloon; }

// The family is bits 8 to 15 of the OS type.
u32 OsFamily() { return (u32)MonState.Param.iOsType >> 8 & 0xFF; }

volatile PmmSharedHeader* Host() { return PmmHeader(); }

u32 HostFlags() { return AtomicRead32((volatile u32*)&Host()->uBalloonFlags); }

// Replaces the bits of mask in the host's flag word by value.
void SetHostFlags(u32 mask, u32 value)
{
    volatile u32* word = (volatile u32*)&Host()->uBalloonFlags;
    u32 old = AtomicRead32(word);
    for (;;) {
        const u32 next = (old & ~mask) | (value & mask);
        if (next == old)
            return;
        // A failed swap returns the word as it is now, and the next round starts from that, so the
        // host's changes to other bits survive. With mask 0x3 and value 0x1, 0x10002 becomes
        // 0x10001.
        const u32 seen = __sync_val_compare_and_swap(word, old, next);
        if (seen == old)
            return;
        old = seen;
    }
}

i64 HostWord(volatile i64* word) { return (i64)AtomicRead64((volatile u64*)word); }
void SetHostWord(volatile i64* word, i64 value) { AtomicWrite64((volatile u64*)word, (u64)value); }

void ReportSize(u32 actualPages)
{
    // Widened before multiplying: 1048576 pages of 4096 bytes are 4 GiB, which overflows 32 bits.
    u64 bytes = (u64)actualPages * PAGE_SIZE;
    SendApiRequest(API_BALLOON_SIZE, &bytes, sizeof bytes, 0);
}

void ReportReady(u32 status)
{
    const u32 ready = (status & VIRTIO_STATUS_DRIVER_OK) ? 1 : 0;
    // The flag is updated before the request goes out, so the shared word already agrees with the
    // message. A status without DRIVER_OK clears it again.
    SetHostFlags(BALLOON_HOST_DRIVER_READY, ready ? BALLOON_HOST_DRIVER_READY : 0);
    SendApiRequest(API_BALLOON_READY, (void*)&ready, sizeof ready, 0);
}

// The size report after the driver wrote its configuration.
void SizeReport()
{
    PciBalloonConfig& s = B().state;
    volatile PmmSharedHeader* h = Host();
    // Read before the new size is stored below, because the threshold test needs the old value.
    const i64 before = HostWord(&h->iBalloonActual);
    const u16 flags = s.flags;
    bool force = false;
    if (flags & BALLOON_FLAG_DRIVER_WROTE) {
        // The driver's mark is consumed here, so one write can force at most one report. The force
        // flag counts only together with this mark.
        s.flags = flags & ~BALLOON_FLAG_DRIVER_WROTE;
        force = (flags & BALLOON_FLAG_FORCE_REPORT) != 0;
    }
    if ((HostFlags() & BALLOON_HOST_FLAGS_MIRROR) != (s.flags & BALLOON_HOST_FLAGS_MIRROR))
        SetHostFlags(BALLOON_HOST_FLAGS_MIRROR, s.flags);
    const i64 actual = s.actual_pages;
    if (actual != before) {
        PerfCountSet(g_PerfCounters.pBalloonSize, s.actual_pages);
        SetHostWord(&h->iBalloonActual, actual);
    }
    const i64 min = HostWord(&h->iBalloonMin);
    // Unforced, a report goes out only when the size rises to or past the minimum: with a minimum
    // of 1000, going from 900 to 1000 reports, going from 1000 to 1200 does not.
    if (force || (before < min && min <= actual))
        ReportSize(s.actual_pages);
}

u32 GetFeatures(PciVirtIODevice*) { return BALLOON_HOST_FEATURES; }

void AckFeatures(PciVirtIODevice* dev)
{
    OutputToLog(1, "[PCI_BALLOON] AckFeatures (vdev:%p, host_feat:%08x, acked_feat:%08x) # bit 2 is deflate-on-oom",
                (void*)dev, BALLOON_HOST_FEATURES, dev->acked_features);
}

void BeforeConfigRead(PciVirtIODevice*, u8*)
{
    PciBalloonConfig& s = B().state;
    const u32 target = (u32)HostWord(&Host()->iBalloonTarget);
    s.target_pages = target;
    PerfCountSet(g_PerfCounters.pBalloonTargetSize, target);
    // The peak only rises; a lower target leaves it alone.
    if (target > MonState.PhyMemMan.uBalloonPeak)
        MonState.PhyMemMan.uBalloonPeak = target;
    // The cut to 16 bits drops the driver-ready bit, which is bit 16 of the host's word.
    s.flags = (u16)HostFlags();
}

void AfterConfigWrite(PciVirtIODevice*, u8*) { SizeReport(); }

void StatusChanged(PciVirtIODevice*, u32 status) { ReportReady(status); }

// One segment of frame numbers, in chunks of at most a page.
void TakeFrames(u32 queue, u64 addr, u32 len)
{
    PciBalloonDevState& b = B();
    const u32 size = b.state.pfn_size;
    if (size != 4 && size != 8) {
        OutputToLog(0, "[PCI_BALLOON] unsupported pfn_size %u", size);
        return;
    }
    // Works as an alignment mask because the size is 4 or 8, both powers of two. An aligned length
    // also means no chunk ends inside a frame number.
    const u32 mask = size - 1;
    if ((addr & mask) || (len & mask)) {
        OutputToLog(0, "[PCI_BALLOON] unaligned chunk 0x%llX, %u, 0x%X", addr, len, mask);
        return;
    }
    for (u32 done = 0; done < len;) {
        // A full chunk holds 512 eight-byte or 1024 four-byte numbers. The latter are widened
        // below, so auStaging64 needs room for 1024 entries.
        const u32 chunk = len - done < BALLOON_CHUNK_BYTES ? len - done : BALLOON_CHUNK_BYTES;
        const u32 count = chunk / size;
        // A frame list that is not all guest RAM reads as frames past it,
        // which the working set skips.
        memset(size == 4 ? (void*)b.auStaging32 : (void*)b.auStaging64, 0xFF, chunk);
        PhyMemRead(addr + done, chunk, size == 4 ? (void*)b.auStaging32 : (void*)b.auStaging64);
        if (size == 4) {
            for (u32 k = 0; k < count; k++)
                b.auStaging64[k] = b.auStaging32[k];
        }
        // The queue index alone decides the direction, and any queue but 0 deflates. The counters
        // include frames the working set skips.
        if (queue == BALLOON_INFLATE_QUEUE) {
            PerfCountAdd(g_PerfCounters.pBalloonInflated, count);
            WsFreePagesByPFNS(b.auStaging64, count);
        } else {
            PerfCountAdd(g_PerfCounters.pBalloonDeflated, count);
            WsClearBitmapByPFNS(b.auStaging64, count);
        }
        done += chunk;
    }
}

void QueueHandler(PciVirtIODevice*, VIRTIO_QUEUE* queue)
{
    CVirtIoQueue& vq = queue->vq;
    for (;;) {
        u32 out = 0, in = 0;
        const i32 head = vq.PopAvailEntry(vq.segs, VIRTIO_MAX_SEGMENTS, &out, &in);
        if (head < 0) {
            // Checked once the queue has run empty, so a batch of entries raises at most one
            // notification.
            if (VQueueNeedInterrupt(&vq))
                PciVirtIONotifyQueue(queue);
            return;
        }
        u32 total = 0;
        for (u32 k = 0; k < out + in; k++) {
            TakeFrames(vq.index, vq.segs[k].addr, vq.segs[k].len);
            total += vq.segs[k].len;
        }
        // Pushed only after every segment is handled, since the driver may reuse the buffers once
        // the entry is returned.
        if (vq.pfn && vq.num) {
            const VirtIoUsed done = {(u32)head, total};
            VQueuePushUsedEntries(&vq, &done, 1);
        }
    }
}

const PciVirtIOOps BALLOON_OPS = {
    .GetFeatures = GetFeatures,
    .AckFeatures = AckFeatures,
    .GetConfig = BeforeConfigRead,
    .SetConfig = AfterConfigWrite,
    .StatusChanged = StatusChanged,
};

} // namespace

void PciBalloonInit()
{
    PciBalloonDevState& b = B();
    // Cleared first and set only at the end, so an early return leaves the device absent for
    // PciBalloonOnHostEvent and PciBalloonAfterResume.
    b.bPresent = 0;
    const u32 family = OsFamily();
    if (!SystemFlagGetU32("devices.pci_balloon", 1))
        return;
    u16 vendor, device, subsystem;
    u8 baseClass;
    u32 configLen;
    if (family == OS_FAMILY_WINDOWS) {
        b.state.pfn_size = 8;
        b.state.flags = 0;
        vendor = (u16)PciGetConfiguredId(1);
        device = subsystem = (u16)PciGetConfiguredId(5);
        baseClass = 0xFF;
        configLen = 12;
    } else if (family == OS_FAMILY_LINUX || family == OS_FAMILY_OTHER_KVM) {
        b.state.pfn_size = 4;
        b.state.flags |= 1;
        // These are the virtio standard's IDs for a balloon, which the stock Linux driver looks
        // for.
        vendor = 0x1AF4;
        device = 0x1002;
        subsystem = 5;
        baseClass = 0x05;
        configLen = 8;
    } else {
        return;
    }
    PciVirtIOInitDevice(&b.vdev, vendor, device, subsystem, baseClass, BALLOON_BDF, BALLOON_PIN_INTB,
                        (u8*)&b.state, configLen);
    b.state.target_pages = b.state.actual_pages = 0;
    b.vdev.ops = &BALLOON_OPS;
    // TakeFrames tells the queues apart by index, so these numbers must match the constants it
    // tests.
    PciVirtIOAddQueue(&b.vdev, BALLOON_QUEUE_SIZE, BALLOON_INFLATE_QUEUE, QueueHandler);
    PciVirtIOAddQueue(&b.vdev, BALLOON_QUEUE_SIZE, BALLOON_DEFLATE_QUEUE, QueueHandler);
    b.bPresent = 1;
}

void PciBalloonOnHostEvent()
{
    // Carries no target itself; BeforeConfigRead fetches it from the host's word when the guest
    // reads the configuration.
    if (B().bPresent)
        PciVirtIONotifyConfig(&B().vdev);
}

u32 PciBalloonAfterResume()
{
    PciBalloonDevState& b = B();
    if (!b.bPresent)
        return 0;
    ReportReady(b.vdev.status_reg);
    SizeReport();
    // Opposite direction to BeforeConfigRead: the target kept in the device state replaces the
    // host's word.
    SetHostWord(&Host()->iBalloonTarget, (i64)b.state.target_pages);
    return 0;
}

} // namespace Mon
