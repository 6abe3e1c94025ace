// The device side of the split ring: taking the chains the driver made
// available, publishing used ones, and the notification and interrupt
// suppression of EVENT_IDX and NOTIFY_ON_EMPTY.
//
// Everything in the ring is the guest's: a head or next index at or above
// the queue size, a chain longer than the queue (a loop), or a buffer
// outside guest RAM ends the pop with -1; ring slots are taken modulo the
// size.
#include "Emulation/VirtIO/PciVirtIO.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/PhysMem/PhysicalMem.h"

#define MON_SOURCE_FILE "Emulation\\VirtIO\\VirtQueue"

namespace Mon {

namespace {

enum AvailWord : u32 { AVAIL_FLAGS = 0, AVAIL_IDX = 1, AVAIL_RING = 2 };
constexpr u32 USED_FLAGS = 0, USED_IDX = 2, USED_RING = 4;

u16 AvailIdx(const CVirtIoQueue* q) { return q->avail[AVAIL_IDX]; }
u16 AvailHead(const CVirtIoQueue* q, u16 idx) { return q->avail[AVAIL_RING + idx % q->num]; }
u16 UsedEvent(const CVirtIoQueue* q) { return q->avail[AVAIL_RING + q->num]; }
volatile u16* UsedWord(CVirtIoQueue* q, u32 offset) { return (volatile u16*)(q->used + offset); }
volatile u16* AvailEvent(CVirtIoQueue* q) { return UsedWord(q, USED_RING + 8 * q->num); }
volatile VringUsedElem* UsedElem(CVirtIoQueue* q, u32 slot) { return (volatile VringUsedElem*)(q->used + USED_RING) + slot; }
bool EventIdx(const CVirtIoQueue* q) { return (q->features & VIRTIO_F_EVENT_IDX) != 0; }

// Reads the available index; false when the ring has nothing new.
bool ReadAvail(CVirtIoQueue* q)
{
    q->shadow_avail_idx = AvailIdx(q);
    if (q->shadow_avail_idx == q->last_avail_idx)
        return false;
    if (!q->notify_off && EventIdx(q))
        *AvailEvent(q) = AvailIdx(q);
    LoadFence();
    return true;
}

void LogBadChain(const CVirtIoQueue* q, u32 i, u32 d)
{
    OutputToLog(0, "[CVirtIoQueue::PopAvailEntry][%u] ring_idx:%u  desc_idx:%u  num:%u", i, q->last_avail_idx % q->num,
                d, q->num);
}

enum ChainResult { CHAIN_OK, CHAIN_ORDER, CHAIN_BROKEN };

// Walks the chain from head into segments (at most capacity of them, and
// never more than the queue has descriptors); the descriptor index where
// the walk stopped goes to *stop.
ChainResult WalkChain(CVirtIoQueue* q, u32 head, VirtIoSegment* segments, u32 capacity, u32* out, u32* in, u32* count,
                      u32* stop)
{
    *out = *in = 0;
    u32 i = 0, d = head;
    const u32 limit = capacity < q->num ? capacity : q->num;
    while (d < q->num && i < limit) {
        volatile const VringDesc& desc = q->desc[d];
        const u64 addr = desc.addr;
        const u32 len = desc.len;
        const u16 flags = desc.flags, next = desc.next;
        if (len && !PhyMemIsGuestRam(addr, len)) {
            OutputToLog(0, "[CVirtIoQueue::PopAvailEntry]: buffer %#llx+%#x of descr %u is not in guest RAM", addr, len,
                        d);
            *stop = d;
            *count = i;
            return CHAIN_BROKEN;
        }
        segments[i].addr = addr;
        segments[i].len = len;
        segments[i]._rsv = 0;
        i++;
        if (flags & VRING_DESC_F_WRITE) {
            (*in)++;
        } else if (*in) {
            OutputToLog(0, "[CVirtIoQueue::PopAvailEntry]: output descr after input!");
            return CHAIN_ORDER;
        } else {
            (*out)++;
        }
        if (!(flags & VRING_DESC_F_NEXT)) {
            *count = i;
            return CHAIN_OK;
        }
        d = next;
    }
    *stop = d;
    *count = i;
    LogBadChain(q, i, d);
    return CHAIN_BROKEN;
}

} // namespace

i32 CVirtIoQueue::PopAvailEntry(VirtIoSegment* segments, u32 capacity, u32* out, u32* in)
{
    if (!pfn || !num || !ReadAvail(this))
        return -2;
    const u32 head = AvailHead(this, last_avail_idx);
    u32 count, stop;
    if (WalkChain(this, head, segments, capacity, out, in, &count, &stop) != CHAIN_OK)
        return -1;
    last_avail_idx++;
    return (i32)head;
}

i32 VQueuePopNEntries(CVirtIoQueue* q, VirtIoUsed* result, u32 wanted, u32* segCount, u32 maxChains)
{
    *segCount = 0;
    if (wanted == 0)
        return 0;
    u32 taken = 0, used = 0;
    while (taken < maxChains) {
        if (!q->pfn || !q->num || !ReadAvail(q)) {
            q->last_avail_idx = (u16)(q->last_avail_idx - taken);
            return 0;
        }
        const u32 head = AvailHead(q, q->last_avail_idx);
        u32 out, in, count, stop;
        const ChainResult r = WalkChain(q, head, q->segs + used, VIRTIO_MAX_SEGMENTS - used, &out, &in, &count, &stop);
        if (r != CHAIN_OK) {
            q->last_avail_idx = (u16)(q->last_avail_idx - taken);
            return -1;
        }
        if (out || !in) {
            // A chain that can take no packet is dropped when it is the
            // first of the call; behind earlier chains it stays, so that
            // giving those back loses none of them.
            OutputToLog(0, "Unexpected descriptor while VQueuePopNEntries(): out %u, in %u", out, in);
            q->last_avail_idx = (u16)(q->last_avail_idx - taken + (taken ? 0 : 1));
            return -1;
        }
        q->last_avail_idx++;
        u64 sum = 0;
        for (u32 j = 0; j < count; j++)
            sum += q->segs[used + j].len;
        const u32 part = sum < wanted ? (u32)sum : wanted;
        result[taken] = {head, part};
        taken++;
        used += in;
        wanted -= part;
        if (wanted == 0) {
            *segCount = used;
            return (i32)taken;
        }
    }
    q->last_avail_idx = (u16)(q->last_avail_idx - taken);
    return -1;
}

u32 VQueuePushUsedEntries(CVirtIoQueue* q, const VirtIoUsed* elements, u32 n)
{
    if (!q->pfn || !q->num || n > q->num)
        return 0;
    const u16 old = *UsedWord(q, USED_IDX);
    const u32 start = old % q->num;
    for (u32 k = 0; k < n; k++) {
        volatile VringUsedElem* e = UsedElem(q, (start + k) % q->num);
        e->id = elements[k].id;
        e->len = elements[k].len;
    }
    StoreFence();
    const u16 now = (u16)(old + n);
    *UsedWord(q, USED_IDX) = now;
    if ((u16)(now - q->signalled_used) < (u16)(now - old))
        q->signalled_used_valid = 0;
    // The ring is written through the device's own mapping, past the
    // watches of guest memory: its owners hear of it here.
    PhyMemClearRange(((u64)q->pfn << PAGE_SHIFT) + VringUsedOffset(q->num), USED_RING + 8 * q->num);
    return 1;
}

u16 VQueueUsedIdx(CVirtIoQueue* q) { return q->pfn ? *UsedWord(q, USED_IDX) : 0; }

void VQueueUnpop(CVirtIoQueue* q, u32 n) { q->last_avail_idx = (u16)(q->last_avail_idx - n); }

void VQueueDisableNotify(CVirtIoQueue* q)
{
    if (!q->pfn)
        return;
    q->notify_off = 1;
    if (!EventIdx(q))
        *UsedWord(q, USED_FLAGS) = *UsedWord(q, USED_FLAGS) | VRING_USED_F_NO_NOTIFY;
}

u32 VQueueEnableNotify(CVirtIoQueue* q)
{
    if (!q->pfn)
        return 0;
    q->notify_off = 0;
    if (EventIdx(q))
        *AvailEvent(q) = q->shadow_avail_idx;
    else
        *UsedWord(q, USED_FLAGS) = *UsedWord(q, USED_FLAGS) & (u16)~VRING_USED_F_NO_NOTIFY;
    FullFence();
    return AvailIdx(q) != q->shadow_avail_idx ? 1 : 0;
}

u32 VQueueNeedInterrupt(CVirtIoQueue* q)
{
    if (!q->pfn)
        return 0;
    FullFence();
    if ((q->features & VIRTIO_F_NOTIFY_ON_EMPTY) && q->shadow_avail_idx == q->last_avail_idx)
        return 1;
    if (!EventIdx(q))
        return (q->avail[AVAIL_FLAGS] & VRING_AVAIL_F_NO_INTERRUPT) ? 0 : 1;
    const u16 old = q->signalled_used, now = *UsedWord(q, USED_IDX);
    q->signalled_used = now;
    if (!q->signalled_used_valid) {
        q->signalled_used_valid = 1;
        return 1;
    }
    return (u16)(now - UsedEvent(q) - 1) < (u16)(now - old) ? 1 : 0;
}

} // namespace Mon
