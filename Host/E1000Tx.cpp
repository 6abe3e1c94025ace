/*
 * Carries the guest's transmit descriptors to the host's send callback, one queue per call.
 * E1000TxDrain walks the ring from head to tail: a context descriptor refills the offload fields
 * of the E1000TxQueue, while legacy and data descriptors append guest bytes to its frame through
 * Gather. At the end of a packet the frame goes out whole through SendOne or is cut up by Segment,
 * and both finish the checksums before the VLAN tag goes in. The queue has to persist between
 * calls, since a frame or a context may span passes.
 */
#include "E1000Tx.h"

#include <atomic>
#include <cstring>

#include "Emulation/Network/E1000State.h"

namespace Host {

namespace {

// Descriptor command bits (legacy CMD, context TUCMD and data DCMD share
// their places).
constexpr uint8_t CMD_EOP = 0x01, CMD_IC = 0x04, CMD_TSE = 0x04, CMD_RS = 0x08, CMD_DEXT = 0x20,
                  CMD_VLE = 0x40;
constexpr uint8_t TUCMD_TCP = 0x01, TUCMD_IP = 0x02;
constexpr uint8_t POPTS_IXSM = 0x01, POPTS_TXSM = 0x02;
constexpr uint8_t STA_DD = 0x01;
constexpr uint32_t DTYP_CONTEXT = 0, DTYP_DATA = 1;
constexpr uint16_t VLAN_TPID = 0x8100;

uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t Load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t Reg(const uint8_t* shared, uint32_t offset)
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(shared + offset), __ATOMIC_SEQ_CST);
}
void SetReg(uint8_t* shared, uint32_t offset, uint32_t value)
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(shared + offset), value, __ATOMIC_SEQ_CST);
}
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v)
{
    PutBe16(p, uint16_t(v >> 16));
    PutBe16(p + 2, uint16_t(v));
}

// Adds big-endian 16-bit words without folding. An odd last byte counts as the high half of a
// word: 12 34 56 gives 0x1234 + 0x5600 = 0x6834. Even 64 KB of 0xFF bytes stays within 32 bits.
uint32_t SumBytes(const uint8_t* p, uint32_t n, uint32_t sum = 0)
{
    for (uint32_t i = 0; i + 1 < n; i += 2)
        sum += Be16(p + i);
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    return sum;
}
// Adds the carries back until 16 bits remain, then complements. One turn may not be enough:
// 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE.
uint16_t Fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// The checksum of frame bytes [start, end] (end 0: the frame's end) into
// the field at `at`, the field's own value (the driver's pseudo-header sum)
// counted in; extra is added to the sum. Offsets beyond the frame are
// ignored.
void Checksum(uint8_t* frame, uint32_t length, uint32_t start, uint32_t end, uint32_t at, uint32_t extra = 0)
{
    // The end offset is inclusive, so start 14 and end 33 cover 20 bytes; an end past the frame is
    // cut to its length.
    const uint32_t last = end && end < length ? end + 1 : length;
    if (start >= last || at + 2 > length)
        return;
    PutBe16(frame + at, Fold(SumBytes(frame + start, last - start, extra)));
}

// Moves everything after the two station addresses up by four bytes and puts the tag in the gap.
// The buffer needs four bytes beyond *length, which kSlack leaves; a frame under 12 bytes stays
// untagged.
uint8_t* VlanInsert(uint8_t* frame, uint32_t* length, uint16_t tci)
{
    if (*length < 12)
        return frame;
    std::memmove(frame + 16, frame + 12, *length - 12);
    PutBe16(frame + 12, VLAN_TPID);
    PutBe16(frame + 14, tci);
    *length += 4;
    return frame;
}

void SendOne(E1000TxQueue& q, uint8_t* frame, uint32_t length, uint8_t popts, bool vle, uint16_t special,
             const E1000TxIo& io)
{
    // Checksum counts the field's old value in, so the IP field is cleared first. The TCP or UDP
    // field below is not, because it holds the pseudo-header sum.
    if (popts & POPTS_IXSM) {
        if (q.ipcso + 2u <= length)
            PutBe16(frame + q.ipcso, 0);
        Checksum(frame, length, q.ipcss, q.ipcse, q.ipcso);
    }
    if (popts & POPTS_TXSM)
        Checksum(frame, length, q.tucss, q.tucse, q.tucso);
    // The tag goes in last: the context's offsets count from the start of the untagged frame.
    if (vle)
        VlanInsert(frame, &length, special);
    io.send(frame, length);
}

// TCP segmentation: the header of hdrlen bytes in front of each mss bytes
// of payload, with lengths, sequence numbers, flags and checksums made
// for each segment.
void Segment(E1000TxQueue& q, uint8_t popts, bool vle, uint16_t special, const E1000TxIo& io)
{
    const uint32_t hdr = q.hdrlen, mss = q.mss;
    const bool tcp = q.tucmd & TUCMD_TCP, ipv4 = q.tucmd & TUCMD_IP;
    // Every field a segment rewrites lies in its header.
    if (!mss || hdr > q.length || hdr < uint32_t(q.tucss) + (tcp ? 20 : 8) || hdr < q.ipcss + 6u ||
        hdr < q.ipcso + 2u || hdr < q.tucso + 2u)
        return;
    // Cannot wrap after the check above. With hdrlen 54, mss 1460 and 3054 bytes gathered, the
    // payload is 3000: three segments of 1460, 1460 and 80 bytes, at seq0, seq0 + 1460 and seq0 +
    // 2920, with IP ids id0 to id0 + 2.
    const uint32_t payload = q.length - hdr;
    uint8_t* seg = q.segment;
    const uint32_t seq0 = tcp ? Be32(q.frame + q.tucss + 4) : 0;
    const uint16_t id0 = Be16(q.frame + q.ipcss + 4);
    const uint8_t flags0 = tcp ? q.frame[q.tucss + 13] : 0;
    const uint16_t pseudo = Be16(q.frame + q.tucso);
    uint32_t n = 0;
    // An empty payload still sends one segment, the header alone.
    for (uint32_t off = 0; off < payload || (off == 0 && payload == 0); off += mss, n++) {
        const uint32_t part = payload - off < mss ? payload - off : mss;
        const uint32_t len = hdr + part;
        // Header and payload are copied afresh for each segment, since the tag inserted into the
        // previous one shifted its bytes.
        std::memcpy(seg, q.frame, hdr);
        std::memcpy(seg + hdr, q.frame + hdr + off, part);
        if (ipv4) {
            PutBe16(seg + q.ipcss + 2, uint16_t(len - q.ipcss));
            PutBe16(seg + q.ipcss + 4, uint16_t(id0 + n));
        } else {
            // The IPv6 length field leaves out the fixed 40-byte header, and there is no id to
            // advance.
            PutBe16(seg + q.ipcss + 4, uint16_t(len - q.ipcss - 40));
        }
        const bool last = off + mss >= payload;
        if (tcp) {
            PutBe32(seg + q.tucss + 4, seq0 + off);
            // 0x09 is FIN and PSH, which only the last segment may carry.
            seg[q.tucss + 13] = last ? flags0 : uint8_t(flags0 & ~0x09);
        } else {
            PutBe16(seg + q.tucss + 4, uint16_t(len - q.tucss));
        }
        // The driver's pseudo-header sum leaves out the length: each
        // segment's is added.
        PutBe16(seg + q.tucso, pseudo);
        if (popts & POPTS_IXSM) {
            PutBe16(seg + q.ipcso, 0);
            Checksum(seg, len, q.ipcss, q.ipcse, q.ipcso);
        }
        if (popts & POPTS_TXSM)
            Checksum(seg, len, q.tucss, 0, q.tucso, len - q.tucss);
        uint32_t out = len;
        if (vle)
            VlanInsert(seg, &out, special);
        io.send(seg, out);
        if (payload == 0)
            break;
    }
}

// Appends one descriptor's buffer to the frame. q.length never exceeds kFrameBytes, so the
// subtraction cannot wrap. A failed guest read drops the frame just as an overflow does, and the
// flag sticks until the end of the packet, so later pieces are skipped.
void Gather(E1000TxQueue& q, uint64_t address, uint32_t length, const E1000TxIo& io)
{
    if (q.overflow || length > E1000TxQueue::kFrameBytes - q.length) {
        q.overflow = true;
        return;
    }
    if (length && !io.guestRead(address, q.frame + q.length, length)) {
        q.overflow = true;
        return;
    }
    q.length += length;
}

} // namespace

uint32_t E1000TxDrain(uint8_t* shared, uint32_t qi, E1000TxQueue& q, const E1000TxIo& io)
{
    // The queue number scales the register offsets below, so it is bounded before any is formed.
    if (!__atomic_load_n(shared + Mon::E1000_SH_TX_ENABLED, __ATOMIC_SEQ_CST) || qi > 1)
        return 0;
    const uint32_t base = Mon::E1000_TX_QUEUE_STRIDE * qi;
    const uint64_t ring = uint64_t(Reg(shared, Mon::E1000_TDBAH + base)) << 32 | (Reg(shared, Mon::E1000_TDBAL + base) & ~0xFu);
    // The mask keeps the ring length a multiple of 128 bytes, or 8 descriptors: 4096 gives 256
    // entries. The largest result, 0xFFF8, fits the 16-bit field stored below.
    const uint32_t size = (Reg(shared, Mon::E1000_TDLEN + base) & 0xFFF80) / 16;
    uint32_t head = Reg(shared, Mon::E1000_TDH + base) & 0xFFFF;
    const uint32_t tail = Reg(shared, Mon::E1000_TDT + base) & 0xFFFF;
    __atomic_store_n(reinterpret_cast<uint16_t*>(shared + Mon::E1000_SH_TX_RING_SIZE0 + Mon::E1000_SH_QUEUE_STRIDE * qi),
                     uint16_t(size), __ATOMIC_SEQ_CST);
    // With both indexes inside the ring, stepping head with wrap-around is sure to reach tail.
    // Equal indexes mean an empty ring.
    if (!size || head >= size || tail >= size)
        return 0;
    uint32_t done = 0;
    while (head != tail && done < size) {
        uint8_t d[16];
        const uint64_t at = ring + 16ull * head;
        // An unreadable descriptor ends the pass with head still on it; those finished before it
        // are reported below.
        if (!io.guestRead(at, d, sizeof d))
            break;
        const uint8_t cmd = d[11];
        const uint32_t dtyp = Load32(d + 8) >> 20 & 0xF;
        uint8_t popts = 0;
        bool eop = false;
        // Without DEXT this is a legacy descriptor, which has no type field and carries its own
        // checksum offsets instead of using the context.
        if (!(cmd & CMD_DEXT)) {
            uint64_t address;
            std::memcpy(&address, d, 8);
            Gather(q, address, Load16(d + 8), io);
            eop = cmd & CMD_EOP;
            if (eop && !q.overflow && (cmd & CMD_IC)) {
                const uint32_t cso = d[10], css = d[13];
                Checksum(q.frame, q.length, css, 0, cso);
            }
            // The end of a packet resets the gathering even for a dropped frame, so the next one
            // starts clean.
            if (eop) {
                if (!q.overflow)
                    SendOne(q, q.frame, q.length, 0, cmd & CMD_VLE, Load16(d + 14), io);
                q.length = 0;
                q.overflow = false;
            }
        } else if (dtyp == DTYP_CONTEXT) {
            q.ipcss = d[0];
            q.ipcso = d[1];
            q.ipcse = Load16(d + 2);
            q.tucss = d[4];
            q.tucso = d[5];
            q.tucse = Load16(d + 6);
            q.paylen = Load32(d + 8) & 0xFFFFF;
            // The command byte is kept whole, so its TSE bit can be tested later: segmentation
            // needs the bit in both the context and the last data descriptor.
            q.tucmd = cmd;
            q.hdrlen = d[13];
            q.mss = Load16(d + 14);
        } else if (dtyp == DTYP_DATA) {
            uint64_t address;
            std::memcpy(&address, d, 8);
            Gather(q, address, Load32(d + 8) & 0xFFFFF, io);
            popts = d[13];
            eop = cmd & CMD_EOP;
            if (eop) {
                if (!q.overflow) {
                    if ((cmd & CMD_TSE) && (q.tucmd & CMD_TSE))
                        Segment(q, popts, cmd & CMD_VLE, Load16(d + 14), io);
                    else
                        SendOne(q, q.frame, q.length, popts, cmd & CMD_VLE, Load16(d + 14), io);
                }
                q.length = 0;
                q.overflow = false;
            }
        }
        // Only the status byte is written back, and only when the guest asked for a report. This
        // comes after the frame was sent or its bytes copied, because DD lets the guest reuse the
        // buffer.
        if (cmd & CMD_RS) {
            d[12] |= STA_DD;
            io.guestWrite(at + 12, d + 12, 1);
        }
        head = head + 1 >= size ? 0 : head + 1;
        done++;
    }
    if (!done)
        return 0;
    // The new head is stored before the pending flag, so whoever sees the flag also finds the head
    // that goes with it.
    SetReg(shared, Mon::E1000_TDH + base, head);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    __atomic_store_n(shared + Mon::E1000_SH_TXDW_PENDING0 + Mon::E1000_SH_QUEUE_STRIDE * qi, uint8_t(1), __ATOMIC_SEQ_CST);
    return done;
}

} // namespace Host
