// The 8254x card's receive side: RCTL and the receive registers make the
// ring attributes the host and the copy use; the notify pass copies each
// frame of the host's receive ring into the guest's descriptors (legacy,
// extended, packet split), advances RDH and raises RXT0/RXDMT0/RXQ0.
// Descriptors and buffers are the guest's: each is read and written
// through guest RAM checks, and a ring that cannot be read stalls.
#include "Emulation/Network/E1000.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Emulation/Network/NetCards.h"
#include "Std/Runtime.h"

// Moves frames from the host's receive ring into the guest's descriptor ring. Writes to RCTL stop
// receiving and, if the enable conditions hold, start it again, which turns the registers into the
// ring address, size, buffer size and descriptor type kept in the shared header. e1000_notify,
// called with the card lock held, walks the host ring and gives each frame to e1000_rx, collecting
// interrupt causes for one post at the end. When the guest's ring has no room, the frame stays in
// the host ring and a stall flag is set, which a later write to RDH or RDT turns into another
// pass.
#define MON_SOURCE_FILE "Emulation\\Network\\e1000_rx"

namespace Mon {

namespace {

// Measured without the check sequence. A 42-byte frame is reported as 60 bytes when the check
// sequence is stripped and as 64 when it is not.
constexpr u32 MIN_FRAME = 60;
// The limit while LPE is clear; with LPE set MAX_LONG_FRAME applies. Longer frames are counted and
// dropped.
constexpr u32 MAX_FRAME = 1522;
constexpr u32 MAX_LONG_FRAME = 0x4000;
// DD goes on every descriptor the card hands back, EOP on the last one of a frame, and the
// checksum bits on the first one that takes frame data.
constexpr u8 STATUS_DD = 0x01, STATUS_EOP = 0x02, STATUS_CHECKSUMS = 0x70;
constexpr u32 STAT_OVERSIZE = 7;

// Large enough for the packet-split form. The other types fill the first 16 bytes only, so for
// them just Address(0) has meaning.
struct Desc {
    u8 bytes[32];
    u64 Address(u32 i) const
    {
        u64 a;
        memcpy(&a, bytes + 8 * i, 8);
        return a;
    }
};

u8 DescType(E1000State* s) { return e1000_sh8(s, E1000_SH_RX_DESC_TYPE); }
u32 DescBytes(u8 type) { return type == E1000_RX_PACKET_SPLIT ? 32 : 16; }
// Slots are counted in 16-byte units for all types, so a 32-byte descriptor advances the ring by
// two.
u32 Step(u8 type) { return type == E1000_RX_PACKET_SPLIT ? 2 : 1; }

// On false nothing has been read into d. The caller keeps slot below the ring size.
bool ReadDesc(u64 ring, u32 slot, u8 type, Desc* d)
{
    const u64 at = ring + 16ull * slot;
    const u32 bytes = DescBytes(type);
    if (!PhyMemIsGuestRam(at, bytes))
        return false;
    PhyMemRead(at, bytes, d->bytes);
    return true;
}

// A range that is not guest RAM is skipped without an error: the data is lost, but the descriptor
// is still completed.
void WriteGuest(u64 address, const void* src, u32 length)
{
    if (length && PhyMemIsGuestRam(address, length))
        PhyMemWrite(address, length, src);
}

// Wraps after each single step: from slot 7 of 8, an advance by 2 ends at slot 1.
u32 Advance(u32 slot, u32 by, u32 size)
{
    for (u32 i = 0; i < by; i++)
        slot = slot + 1 >= size ? 0 : slot + 1;
    return slot;
}

// The number of slots from one index to the other, going round the end: from 6 to 2 in a ring of 8
// is 4. Equal indices give 0, which means an empty ring, not a full one.
u32 Distance(u32 from, u32 to, u32 size) { return from > to ? size - from + to : to - from; }

u16 PsSize(E1000State* s, u32 i) { return e1000_sh16(s, E1000_SH_PS_SIZES + 2 * i); }

// The packet-split lengths of one descriptor holding n bytes.
void PsSetLengths(E1000State* s, bool first, u32 n, u16 lengths[4])
{
    lengths[0] = lengths[1] = lengths[2] = lengths[3] = 0;
    // Buffer 0 is used by a frame's first descriptor only; later ones start at buffer 1. With
    // sizes 128, 1024, 1024 and 0, a first descriptor holding 1518 bytes gets lengths 128, 1024,
    // 366 and 0.
    if (first) {
        if (n <= PsSize(s, 0)) {
            lengths[0] = (u16)n;
            return;
        }
        lengths[0] = PsSize(s, 0);
        n -= PsSize(s, 0);
    }
    // Bytes beyond the last buffer would go uncounted, so the caller passes no more than the
    // descriptor's capacity.
    for (u32 b = 1; b < 4; b++) {
        if (n <= PsSize(s, b)) {
            lengths[b] = (u16)n;
            return;
        }
        lengths[b] = PsSize(s, b);
        n -= PsSize(s, b);
    }
}

// Whether the ring from RDH to tail holds total bytes; false also when a
// descriptor cannot be read.
bool HasRoom(E1000State* s, u64 ring, u32 head, u32 tail, u32 size, u32 total, bool* unreadable)
{
    // A dry run of the loop in e1000_rx. It must skip, step and shrink the capacity in the same
    // way, or a frame would be started that cannot be finished.
    const u8 type = DescType(s);
    u32 slot = head, capacity = e1000_sh16(s, E1000_SH_RX_BUF_SIZE), remaining = total;
    bool first = true;
    // In packet split the slot moves by two and can pass over an odd tail: from 0 with tail 5 in a
    // ring of 8 it visits 0, 2, 4, 6 and 0 again. The guard ends such a walk.
    for (u32 guard = 0; slot != tail && guard <= size; guard++) {
        Desc d;
        if (!ReadDesc(ring, slot, type, &d)) {
            *unreadable = true;
            return false;
        }
        // A descriptor with a null buffer holds no data; e1000_rx hands it back empty, so it adds
        // no room.
        if (type != E1000_RX_PACKET_SPLIT && d.Address(0) == 0) {
            slot = Advance(slot, 1, size);
            continue;
        }
        if (remaining <= capacity)
            return true;
        remaining -= capacity;
        slot = Advance(slot, Step(type), size);
        // From the second descriptor on buffer 0 is unused, so its size leaves the capacity.
        if (first && type == E1000_RX_PACKET_SPLIT)
            capacity -= PsSize(s, 0);
        first = false;
    }
    return false;
}

// Writes n frame bytes into a packet-split descriptor's buffers by their
// lengths; the check-sequence and pad bytes counted there are not written.
void PsCopy(const Desc& d, const u16 lengths[4], const u8* data, u32 n)
{
    // The lengths may add up to more than n, because they include bytes that have no source in the
    // frame; the copy ends when n runs out.
    for (u32 b = 0; b < 4 && n; b++) {
        const u32 part = lengths[b] < n ? lengths[b] : n;
        WriteGuest(d.Address(b), data, part);
        data += part;
        n -= part;
    }
}

} // namespace

void e1000_init_rcv_ring_attr(E1000State* s)
{
    // The host uses these attributes while the flag is set, so they may change only while
    // receiving is off.
    if (e1000_sh16(s, E1000_SH_RX_ENABLED))
        MON_ABORT("e1000_init_rcv_ring_attr() called while rx_enabled!");
    const u32 rctl = s->RCTL.uCell;
    // Field values 0 to 3 give 2048, 1024, 512 and 256 bytes. BSEX multiplies by 16, so 1 to 3
    // become 16384, 8192 and 4096, while 0 would give 32768 and is cut to 0x4000 below.
    u32 bufSize = 2048u >> (rctl >> 16 & 3);
    if (rctl & E1000_RCTL_BSEX)
        bufSize *= 16;
    if (bufSize > 0x4000)
        bufSize = 0x4000;
    e1000_set_sh16(s, E1000_SH_RX_BUF_SIZE, (u16)bufSize);
    const u64 ring = (u64)e1000_shared_read(s, E1000_RDBAH) << 32 | (e1000_shared_read(s, E1000_RDBAL) & ~0xFu);
    e1000_set_sh64(s, E1000_SH_RX_RING_ADDR, ring);
    // The length is kept to a multiple of 128 bytes, or 8 slots, and written back so the guest
    // sees it: 0x1005 becomes 0x1000, a ring of 256 slots.
    const u32 rdlen = e1000_shared_read(s, E1000_RDLEN) & 0xFFF80;
    e1000_shared_write(s, E1000_RDLEN, rdlen);
    u8 type = E1000_RX_LEGACY;
    // On the 82574 a nonzero descriptor-type field in RCTL selects packet split, even if RFCTL
    // also asks for extended descriptors.
    if (e1000_is_82574(s))
        type = (rctl >> 10 & 3)                                     ? E1000_RX_PACKET_SPLIT
               : (e1000_shared_read(s, E1000_RFCTL) & E1000_RFCTL_EXSTEN) ? E1000_RX_EXTENDED
                                                                    : E1000_RX_LEGACY_E;
    e1000_set_sh8(s, E1000_SH_RX_DESC_TYPE, type);
    e1000_shared_write(s, E1000_SH_RX_RING_SIZE, rdlen >> 4);
    if (type != E1000_RX_PACKET_SPLIT)
        return;
    const u32 psrctl = e1000_shared_read(s, E1000_PSRCTL);
    // Buffer 0 counts in units of 128 bytes, the others in units of 1024. The reset value
    // 0x00040402 gives 256, 4096, 4096 and 0, 8448 bytes in all.
    u16 sizes[4] = {(u16)((psrctl & 0x7F) * 128), 0, 0, 0};
    if (!sizes[0]) {
        OutputToLog(0, "E1000E PacketSplit: buffer 0 has zero size!");
    } else {
        for (u32 b = 1; b < 4; b++) {
            sizes[b] = (u16)((psrctl >> (8 * b) & 0x3F) * 1024);
            // The first zero size ends the list; buffers after it stay at zero whatever their
            // fields say.
            if (!sizes[b])
                break;
        }
    }
    for (u32 b = 0; b < 4; b++)
        e1000_set_sh16(s, E1000_SH_PS_SIZES + 2 * b, sizes[b]);
    // Replaces the RCTL buffer size stored above: in packet split a descriptor's capacity is the
    // sum of its buffers.
    e1000_set_sh16(s, E1000_SH_RX_BUF_SIZE, (u16)(sizes[0] + sizes[1] + sizes[2] + sizes[3]));
}

// Receiving must be off on entry, as e1000_init_rcv_ring_attr aborts otherwise. The host's side is
// enabled last, when the shared header is complete.
void e1000_start_rx(E1000State* s)
{
    NETCARDS_STATE* card = s->card;
    e1000_init_rcv_ring_attr(s);
    const bool msix = e1000_msix_enabled(s);
    if (e1000_is_82574(s) && card->pPciDevice) {
        u16* entry = card->Monev.pDesc ? &card->Monev.pDesc->uAffinityIndex : nullptr;
        // With MSI-X the low two bits of IVAR choose the receive vector; without it vector 0 is
        // used, and pending bits left from MSI-X use are cleared below.
        pci_get_vector_irq(card->pPciDevice, msix ? (s->IVAR.uCell & 3) : 0, entry);
        if (!msix)
            for (u32 v = 0; v < E1000_MSIX_VECTORS; v++)
                if (card->pPciDevice->msix.table)
                    msix_clear_pending(card->pPciDevice, v);
    }
    e1000_set_sh8(s, E1000_SH_PER_QUEUE, msix ? 1 : 0);
    const u8 lpe = (s->RCTL.uCell & E1000_RCTL_LPE) ? 1 : 0;
    if (lpe != e1000_sh8(s, E1000_SH_LONG_PACKETS) && LogLevelOn(3))
        OutputToLog(3, "e1000: LPE changed to %d\n", lpe);
    e1000_set_sh8(s, E1000_SH_LONG_PACKETS, lpe);
    // The ring attributes and flags must be visible to the host before it can see RX_ENABLED set.
    FullFence();
    e1000_set_sh16(s, E1000_SH_RX_ENABLED, 1);
    net_rx_enable(card, (s->RCTL.uCell & E1000_RCTL_UPE) ? 1 : 0);
}

// The flag is cleared before the lock is taken, so a pass that starts later sees it and copies
// nothing.
void e1000_stop_rx(E1000State* s)
{
    NETCARDS_STATE* card = s->card;
    e1000_set_sh16(s, E1000_SH_RX_ENABLED, 0);
    net_rx_disable(card);
    // A notify pass on another VCPU finishes before the vectors move.
    e1000_lock(s);
    e1000_unlock(s);
    if (card->pPciDevice) {
        u16* entry = card->Monev.pDesc ? &card->Monev.pDesc->uAffinityIndex : nullptr;
        pci_get_vector_irq(card->pPciDevice, 0, entry);
        if (card->pPciDevice->msix.table)
            for (u32 v = 0; v < E1000_MSIX_VECTORS; v++)
                msix_clear_pending(card->pPciDevice, v);
    }
}

// Receiving starts only when the transmitter is enabled too, and never twice, so the call is
// harmless when nothing has changed.
void e1000_try_start_rx(E1000State* s)
{
    const u32 rctl = s->RCTL.uCell;
    if (!(rctl & E1000_RCTL_EN) || !(s->TCTL.uCell & E1000_TCTL_EN) || e1000_sh16(s, E1000_SH_RX_ENABLED))
        return;
    // An 82574 with BAM clear and neither packet split nor extended descriptors chosen stays off;
    // the next RCTL write tests this again.
    if (e1000_is_82574(s) && !(rctl & E1000_RCTL_BAM) && !(rctl >> 10 & 3) &&
        !(e1000_shared_read(s, E1000_RFCTL) & E1000_RFCTL_EXSTEN))
        return;
    e1000_start_rx(s);
}

void e1000_rctl_write(E1000State* s, u32 v)
{
    s->block_irq = 0;
    s->flood_counter = 0;
    s->RCTL.uCell = v;
    // A running receiver is stopped even if the value is unchanged, because the ring attributes
    // can be rebuilt only while it is off.
    if (e1000_sh16(s, E1000_SH_RX_ENABLED))
        e1000_stop_rx(s);
    e1000_set_sh8(s, E1000_SH_STRIP_CRC, (v & E1000_RCTL_SECRC) ? 1 : 0);
    e1000_try_start_rx(s);
}

void e1000_rx_window_write(E1000State* s, u32 x, u32 v)
{
    e1000_shared_write(s, x, v);
    // Only a move of the head or tail can give the card new descriptors and so end a stall.
    if (x != E1000_RDH && x != E1000_RDT)
        return;
    NETCARDS_STATE* card = s->card;
    // The exchange reads and clears in one step, so of several VCPUs writing at once only one
    // wakes the host. The stall flag below is taken in the same way.
    if (AtomicXchg32(&card->pNetBuf->buf_full, 0)) {
        SendAsyncProcessActivate3(card->iAsyncDev);
        NetStatAdd(card, NET_STAT_RX_KICKS);
    } else if (__atomic_exchange_n(&card->cE1000RxStalled, 0, __ATOMIC_SEQ_CST)) {
        net_schedule_notify(card);
    }
}

void e1000_rxaddr_window_write(E1000State* s, u32 x, u32 v)
{
    NETCARDS_STATE* card = s->card;
    e1000_shared_write(s, x, v);
    if (x == E1000_RXCSUM && g_E1000AllowNoCksum) {
        const u32 flags = AtomicRead32(&card->pNetBuf->offload_flags);
        // Bit 9 of RXCSUM becomes bit 1 of the flags: with flags 4, a write of 0x200 gives 6 and a
        // write of 0 gives 4 again.
        AtomicWrite32(&card->pNetBuf->offload_flags, (flags & ~2u) | ((v >> 9 & 1) << 1));
        return;
    }
    // The address takes effect on the RAH0 write with AV set, so RAL0 has to be written before it.
    if (x != E1000_RAH0 || !(v & E1000_RAH_AV))
        return;
    const u32 ral = e1000_shared_read(s, E1000_RAL0);
    const u8 mac[6] = {(u8)ral, (u8)(ral >> 8), (u8)(ral >> 16), (u8)(ral >> 24), (u8)v, (u8)(v >> 8)};
    if (memcmp(mac, card->aPhyAddress, 6) == 0)
        return;
    memcpy(card->aPhyAddress, mac, 6);
    net_post_reriz_request(card, NETREQ_SET_MAC, 0);
}

// One frame of the host's ring into the guest's descriptors: 1 when it is
// consumed (delivered or dropped), 0 when the ring has no room for it.
u32 e1000_rx(E1000State* s, u16 word, const u8* frame, u32* cause)
{
    NETCARDS_STATE* card = s->card;
    const u32 len = word & NET_LENGTH_MASK;
    const u32 limit = e1000_sh8(s, E1000_SH_LONG_PACKETS) ? MAX_LONG_FRAME : MAX_FRAME;
    // Returns 1 so that the host ring moves on; a 0 would leave the frame in place and block those
    // behind it.
    if (len > limit) {
        NetStatAdd(card, STAT_OVERSIZE);
        return 1;
    }
    const u32 head = e1000_sh16(s, E1000_RDH);
    const u32 rdt = e1000_sh16(s, E1000_RDT);
    const u32 size = e1000_shared_read(s, E1000_SH_RX_RING_SIZE);
    u32 tail = rdt;
    // An index outside the ring ends the frame here, before it can form a descriptor address. The
    // log line is written once per module and not at all while head, tail and size are zero.
    if (head >= size || rdt >= size) {
        if ((head || rdt || size) && !g_E1000Module.bBadPointersLogged) {
            g_E1000Module.bBadPointersLogged = 1;
            OutputToLog(0, "E1000 Invalid queue pointers detected: head = 0x%x, tail = 0x%x, size = 0x%x", head, rdt,
                        size);
        }
        if (!(rdt == size && head < size))
            return 1;
    }
    // Bytes counted in the reported length but not copied from the frame: 4 for an unstripped
    // check sequence plus the padding up to 60.
    u32 extra = e1000_sh8(s, E1000_SH_STRIP_CRC) ? 0 : 4;
    if (len < MIN_FRAME)
        extra += MIN_FRAME - len;
    if (rdt == size) {
        OutputToLog(3, "e1000: workaround DOS-bug with invalid rdt");
        // A tail equal to the ring size is taken as the last slot, so a ring of 8 gets tail 7.
        tail = size - 1;
    }
    const u64 ring = e1000_sh64(s, E1000_SH_RX_RING_ADDR);
    bool unreadable = false;
    // Everything is tested before the first guest write, so a frame refused with 0 is untouched
    // and can be tried again whole.
    if (head == tail || !HasRoom(s, ring, head, tail, size, len + extra, &unreadable)) {
        // A ring the card cannot read takes nothing: the frame is lost.
        if (unreadable)
            return 1;
        NetStatAdd(card, NET_STAT_TX_STALLS);
        return 0;
    }
    const u32 avail = Distance(head, tail, size);
    const u8 type = DescType(s);
    u32 slot = head, capacity = e1000_sh16(s, E1000_SH_RX_BUF_SIZE), remaining = len;
    bool first = true, done = false;
    const u8* data = frame;
    while (!done) {
        Desc d;
        if (slot == tail || !ReadDesc(ring, slot, type, &d))
            break;      // another VCPU took the room away: what is written stays
        u8 status;
        u16 psLengths[4] = {};
        if (type != E1000_RX_PACKET_SPLIT && d.Address(0) == 0) {
            // Only DD is added to the status the guest left; no length is set and the frame goes
            // on in the next slot.
            status = (u8)((type <= E1000_RX_LEGACY_E ? d.bytes[12] : d.bytes[8]) | STATUS_DD);
        } else {
            const u32 need = remaining + extra;
            u32 n, length;
            if (need <= capacity) {
                n = remaining;
                status = STATUS_DD | STATUS_EOP;
                length = need;
                done = true;
            } else {
                status = STATUS_DD;
                length = capacity;
                // The data fits but the extra bytes do not, so the rest of them moves on. With
                // capacity 2048, 2046 bytes left and 4 extra, this descriptor reports 2048 and the
                // next one reports 2 with EOP.
                if (remaining < capacity) {
                    n = remaining;
                    extra = need - capacity;
                } else {
                    n = capacity;
                }
            }
            if (type == E1000_RX_PACKET_SPLIT) {
                PsSetLengths(s, first, length, psLengths);
                PsCopy(d, psLengths, data, n);
            } else {
                WriteGuest(d.Address(0), data, n);
            }
            if (first) {
                first = false;
                if (word & NET_RECV_CHECKSUMS_OK)
                    status |= STATUS_CHECKSUMS;
                // The same shrinking as in HasRoom, made after this descriptor's lengths were set
                // with buffer 0 included.
                if (type == E1000_RX_PACKET_SPLIT)
                    capacity -= PsSize(s, 0);
            }
            remaining -= n;
            data += n;
            const u16 length16 = (u16)length;
            if (type <= E1000_RX_LEGACY_E)
                memcpy(d.bytes + 8, &length16, 2);
            else if (type == E1000_RX_EXTENDED)
                memcpy(d.bytes + 12, &length16, 2);
        }
        const u64 at = ring + 16ull * slot;
        // The status is written after the buffers, so a descriptor marked done already has its
        // data. The first 8 bytes, the buffer address, are left alone.
        if (type <= E1000_RX_LEGACY_E) {
            d.bytes[12] = status;
            WriteGuest(at + 8, d.bytes + 8, 8);
        } else if (type == E1000_RX_EXTENDED) {
            const u32 ext = status;
            memcpy(d.bytes + 8, &ext, 4);
            WriteGuest(at + 8, d.bytes + 8, 8);
        } else {
            // The written-back form replaces all 32 bytes, buffer addresses included: status at 8,
            // buffer 0's length at 12, the other three lengths from 18.
            u8 wb[32] = {};
            const u32 ext = status;
            memcpy(wb + 8, &ext, 4);
            memcpy(wb + 12, &psLengths[0], 2);
            memcpy(wb + 18, &psLengths[1], 6);
            WriteGuest(at, wb, sizeof wb);
        }
        slot = Advance(slot, Step(type), size);
    }
    // The head moves once, after all descriptors are written, and also when the loop ended early.
    e1000_shared_write(s, E1000_RDH, slot);
    // A frame cut short counts as consumed but raises no cause.
    if (!done)
        return 1;
    const u32 free = Distance(slot, tail, size);
    // Field values 0 to 3 mean a half, a quarter, an eighth and a sixteenth of the ring: with 256
    // slots and the value 1, the threshold is 64.
    const u32 threshold = size >> ((s->RCTL.uCell >> 8 & 3) + 1);
    u32 bits = E1000_ICR_RXT0;
    // Raised only by the frame that takes the free count from above the threshold to it or below,
    // not by each frame after that.
    if (avail > threshold && free <= threshold)
        bits |= E1000_ICR_RXDMT0;
    if (e1000_is_82574(s))
        bits |= E1000_ICR_RXQ0;
    *cause |= bits;
    return 1;
}

void e1000_notify(NETCARDS_STATE* card)
{
    E1000State* s = &card->e1000;
    e1000_check_locked(s);
    NetBuffHeader* b = card->pNetBuf;
    // Cleared before the ring is looked at, so a request made during the pass sets it again and is
    // not lost.
    AtomicWrite32(&b->recv_pending, 0);
    // Link changes and transmit completions are handled first, because they are due even when
    // receiving is off.
    e1000_link_step(s);
    if (e1000_sh8(s, E1000_SH_TXDW_PENDING0) || e1000_sh8(s, E1000_SH_TXDW_PENDING0 + E1000_SH_QUEUE_STRIDE))
        e1000_tx_complete_step(s);
    if (!e1000_sh16(s, E1000_SH_RX_ENABLED))
        return;
    const u32 filter = AtomicRead32(&b->rec_filter);
    if (!(filter & NET_REC_FILTER_PROMISC) && !(e1000_shared_read(s, E1000_RAH0) & E1000_RAH_AV))
        return;
    // In direct mode nothing is copied here and the host ring's indices are left alone; the pass
    // only raises the cause.
    if (e1000_sh8(s, E1000_SH_DIRECT_RX)) {
        e1000_post_cause(s, E1000_ICR_RXT0 | (e1000_is_82574(s) ? E1000_ICR_RXQ0 : 0));
        return;
    }
    u32 cause = 0;
    for (;;) {
        const u32 head = AtomicRead32(&b->recv_head);
        const u32 tail = AtomicRead32(&b->recv_tail);
        if (head == tail)
            break;
        // Head and tail run freely and wrap at 32 bits, so the unsigned difference is the number
        // of bytes waiting: head 0xFFFFFFF0 and tail 0x10 give 0x20. More than the ring holds
        // cannot be valid, and the contents are dropped.
        if (tail - head > NET_RING_BYTES) {
            NetRecvDrop(card);
            break;
        }
        // The entry must not be read ahead of the tail that announced it.
        LoadFence();
        const u16 word = NetRingWordAt(NetRecvRing(b), head);
        const u32 next = head + NetEntryBytes(word & NET_LENGTH_MASK);
        // With a zero filter or the cable out, the entry is stepped over without being delivered.
        if (AtomicRead32(&b->rec_filter) && AtomicRead32(&b->cable) == 0) {
            const u8* frame = NetRecvRing(b) + (head & (NET_RING_BYTES - 1)) + 2;
            if (!e1000_rx(s, word, frame, &cause)) {
                // The host's head stays on this frame, so the next pass starts with it again.
                card->cE1000RxStalled = 1;
                break;
            }
        }
        // Published after the copy, since the host may reuse the space as soon as it sees the new
        // head.
        AtomicWrite32(&b->recv_head, next);
    }
    if (cause)
        e1000_post_cause(s, cause);
}

} // namespace Mon
