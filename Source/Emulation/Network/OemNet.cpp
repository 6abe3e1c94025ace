// The paravirtual card vnt_eth.
#include "Emulation/Network/OemNet.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/E1000.h"
#include "Emulation/Network/NetCards.h"
#include "Emulation/Network/VirtioNet.h"
#include "Std/Runtime.h"

// Serves a small port window through which a guest driver moves frames to and from the network
// buffer's rings. On receive, NextFrame copies one ring entry into the card record and DataRead
// hands out that copy. On transmit, TransmitBegin reserves an entry, and DataWrite fills it and
// publishes it when the last byte arrives; OneShotWrite drives both for a string of bytes.
// StatusUpdate derives the status bits from the ring positions and the cable word, and its callers
// then raise the interrupt if the mask lets a bit through. Hooks, port claims and teardown are
// separate entry points at the end.
#define MON_SOURCE_FILE "Emulation\\Network\\OEMNet"

namespace Mon {

namespace {

#define OEM_LOCK_SITE MON_LOCK_SITE("&oem->lock")

// Indexed by cIndex and passed as the owner name both when the ports are claimed and when they are
// given up. Raising MAX_NET_DEVICES without adding names here would leave null entries.
const char* const OWNERS[MAX_NET_DEVICES] = {"vnt_eth0",  "vnt_eth1",  "vnt_eth2",  "vnt_eth3",
                                             "vnt_eth4",  "vnt_eth5",  "vnt_eth6",  "vnt_eth7",
                                             "vnt_eth8",  "vnt_eth9",  "vnt_eth10", "vnt_eth11",
                                             "vnt_eth12", "vnt_eth13", "vnt_eth14", "vnt_eth15"};

// Offsets are matched exactly, so an access to 0x03 is not the high byte of REG_STATUS. Offsets
// without a case read as all ones and ignore writes.
enum OemRegister : u32 {
    REG_COMMAND = 0x00,
    REG_STATUS = 0x02,        // read: status; write: mask
    REG_FRAME = 0x04,         // read: next frame; write: transmit begin
    REG_DATA = 0x06,
    REG_LENGTH = 0x08,        // read: length at recv_head; write: one-shot transmit
    REG_STATS = 0x0A,         // read: latch; write: select
    REG_LINK = 0x0C,          // read: link; write: transmit tail
    REG_RECV_HEAD = 0x10,
};

constexpr u32 INTERFACE_VERSION = 1;

OemNicState& O(NETCARDS_STATE* card) { return card->oem; }
NetBuffHeader* Buf(NETCARDS_STATE* card) { return card->pNetBuf; }

void Lock(NETCARDS_STATE* card) { SpinLockAcquire(&card->lock, OEM_LOCK_SITE); }
void Unlock(NETCARDS_STATE* card) { SpinLockRelease(&card->lock, OEM_LOCK_SITE); }

bool LinkUp(NETCARDS_STATE* card) { return AtomicRead32(&Buf(card)->cable) == 0; }

bool SendRingEmpty(NETCARDS_STATE* card)
{
    return AtomicRead32(&Buf(card)->send_tail) == AtomicRead32(&Buf(card)->send_head);
}

// Card lock held.
void StatusUpdate(NETCARDS_STATE* card)
{
    if (NetCardLockFree(card))
        MON_ABORT("Network-lock is not held");
    OemNicState& o = O(card);
    NetBuffHeader* b = Buf(card);
    // The wait is one-shot and ends only when the send ring is wholly empty, not as soon as some
    // room appears.
    if (o.uWaitSpace && SendRingEmpty(card)) {
        o.uWaitSpace = 0;
        o.uStatus |= OEM_STATUS_TX_SPACE;
        NetStatAdd(card, NET_STAT_TX_STALLS);
    }
    const bool link = LinkUp(card);
    // The link bit remembers the last link state seen. After oem_detach has zeroed the status, the
    // first update with the cable in therefore reports a link change.
    if (((o.uStatus & OEM_STATUS_LINK) != 0) != link) {
        o.uStatus = (o.uStatus & ~OEM_STATUS_LINK) | (link ? OEM_STATUS_LINK : 0) | OEM_STATUS_LINK_CHANGE;
    }
    if (AtomicRead32(&b->recv_head) != AtomicRead32(&b->recv_tail))
        o.uStatus |= OEM_STATUS_RX;
    else
        o.uStatus &= ~OEM_STATUS_RX;
}

void RaiseIfPending(NETCARDS_STATE* card)
{
    if (O(card).uStatus & O(card).uMask)
        PicRaiseIrq(&card->Int);
}

// A notify-like step of the register paths: card lock taken here.
void UpdateAndRaise(NETCARDS_STATE* card)
{
    Lock(card);
    // Cleared before the ring is examined, so a mark set during the update survives it.
    AtomicWrite32(&Buf(card)->recv_pending, 0);
    StatusUpdate(card);
    RaiseIfPending(card);
    Unlock(card);
}

void ClearRead(OemNicState& o)
{
    o.uReadPos = 0;
    o.uDataRead = 0;
}

void ClearWrite(OemNicState& o)
{
    o.bSendEntry = 0;
    o.uSendEntry = 0;
    o.uWritePos = 0;
    o.uDataWrite = 0;
    o.uOneShotLeft = 0;
}

void ReadFrom(OemNicState& o, const void* bytes, u32 length)
{
    memcpy(o.aRead, bytes, length);
    o.uReadPos = 0;
    o.uDataRead = length;
}

// Reading acknowledges: status 0x105 with the link still up returns 0x105, leaves 0x100 and zeroes
// the mask. The guest gets no further interrupt until it arms the mask again through REG_STATUS or
// REG_RECV_HEAD. Waiting frames are not lost by this, since StatusUpdate sets RX again from the
// ring.
u32 StatusRead(NETCARDS_STATE* card)
{
    OemNicState& o = O(card);
    Lock(card);
    const u32 link = LinkUp(card) ? OEM_STATUS_LINK : 0;
    const u32 events = o.uStatus & ~OEM_STATUS_LINK;
    o.uStatus = link;
    if (events)
        o.uMask = 0;
    PicLowerIrq(&card->Int);
    Unlock(card);
    return events | link;
}

// The entry handed out stays in the ring until the next call, which skips it using the length
// remembered from the first look rather than the word now in the ring. A return of 0 means no
// frame is waiting.
u32 NextFrame(NETCARDS_STATE* card)
{
    OemNicState& o = O(card);
    if (o.bRecvEntry)
        NetRecvSkip(card, o.uRecvLength);
    o.bRecvEntry = 0;
    ClearRead(o);
    Lock(card);
    AtomicWrite32(&Buf(card)->recv_pending, 0);
    StatusUpdate(card);
    const u8* frame;
    const i32 length = NetRecvPeek(card, &frame);
    if (length >= 0) {
        o.uStatus |= OEM_STATUS_RX;
        o.bRecvEntry = 1;
        o.uRecvLength = (u16)length;
        // The host and the guest both reach the ring: one copy is read.
        ReadFrom(o, frame, (u32)length);
    } else {
        o.uStatus &= ~OEM_STATUS_RX;
    }
    Unlock(card);
    return length >= 0 ? (u32)length : 0;
}

u32 FrameLength(NETCARDS_STATE* card)
{
    const u8* frame;
    const i32 length = NetRecvPeek(card, &frame);
    return length >= 0 ? (u32)length : 0;
}

// Elements of size bytes the read side can give: all of count or what is
// left of it, whole elements only.
u32 Elements(u32 left, u32 size, u64 count) { return size * count > left ? left / size : (u32)count; }

void DataRead(NETCARDS_STATE* card, u32 size, u64 count, u8* data)
{
    OemNicState& o = O(card);
    // With 5 bytes left, a read of two dwords gives one element and leaves 1 byte for a later byte
    // read. Elements beyond that are not written to data.
    const u32 n = Elements(o.uDataRead, size, count);
    memcpy(data, o.aRead + o.uReadPos, (size_t)n * size);
    o.uReadPos += n * size;
    o.uDataRead -= n * size;
}

void TransmitBegin(NETCARDS_STATE* card, u32 length)
{
    OemNicState& o = O(card);
    u32 position;
    // Without room nothing is changed here. OneShotWrite has cleared the write state beforehand,
    // so its bytes then find no entry and are dropped.
    if (!NetSendReserve(card, length, &position))
        return;
    o.bSendEntry = 1;
    o.uSendEntry = position;
    o.uWritePos = 0;
    o.uDataWrite = length;
}

void DataWrite(NETCARDS_STATE* card, u32 size, u64 count, const u8* data)
{
    OemNicState& o = O(card);
    const u32 n = Elements(o.uDataWrite, size, count);
    if (!n || !o.bSendEntry)
        return;
    // The 2 skips the entry's length word. Only the start is taken modulo the ring: an entry at
    // 0x3FFF0 has its frame at 0x3FFF2 and runs on past 0x40000 into the slack.
    u8* frame = NetSendRing(Buf(card)) + (o.uSendEntry & (NET_RING_BYTES - 1)) + 2;
    memcpy(frame + o.uWritePos, data, (size_t)n * size);
    o.uWritePos += n * size;
    o.uDataWrite -= n * size;
    if (o.uDataWrite)
        return;
    // The frame is whole; a single OUT completes it as a string does.
    const u32 entry = o.uSendEntry, length = o.uWritePos;
    // The state is cleared first, hence the copies of entry and length. With the link down the
    // finished frame is dropped, as its reserved entry is not published.
    ClearWrite(o);
    if (LinkUp(card))
        NetSendPublish(card, entry, length);
}

void WaitForSpace(NETCARDS_STATE* card)
{
    OemNicState& o = O(card);
    // Set before the ring is tested, so that an update running during the kick can already report
    // the space and clear the flag. The second test below returns in that case, and also when the
    // ring still holds entries; otherwise the event is raised from here.
    o.uWaitSpace = 1;
    NetBuffHeader* b = Buf(card);
    if (!SendRingEmpty(card)) {
        AtomicWrite32(&b->buf_full, 1);
        AtomicWrite32(&b->send_pending, 1);
        NetDevKickAsync(card);
        if (!SendRingEmpty(card) || !o.uWaitSpace)
            return;
    }
    UpdateAndRaise(card);
}

void SwitchBack(NETCARDS_STATE* card)
{
    // Forgets the current receive entry, so that a later NextFrame does not skip a ring entry on
    // its account.
    O(card).bRecvEntry = 0;
    if (card->cConfiguredType >= NET_MODEL_E1000)
        e1000_reassign_to_e1000(card);
    else if (card->cConfiguredType == NET_MODEL_VIRTIO)
        virtio_reassign_to_virtio(card);
    else
        net_reassign_to_ne2k(card);
}

void Command(NETCARDS_STATE* card, u32 value)
{
    OemNicState& o = O(card);
    switch (value) {
    case OEM_CMD_RX_OFF: net_rx_disable(card); return;
    case OEM_CMD_RX_ON:
        o.bRecvEntry = 0;
        net_rx_enable(card, 0);
        net_schedule_notify(card);
        return;
    case OEM_CMD_READ_MAC: ReadFrom(o, card->aPhyAddress, 6); return;
    case OEM_CMD_DISCARD_WRITE: ClearWrite(o); return;
    case OEM_CMD_PROMISC_OFF: net_rx_set_promisc(card, 0); return;
    case OEM_CMD_PROMISC_ON: net_rx_set_promisc(card, 1); return;
    case OEM_CMD_WAIT_SPACE: WaitForSpace(card); return;
    case OEM_CMD_READ_VERSION: {
        const u32 version = INTERFACE_VERSION;
        ReadFrom(o, &version, sizeof version);
        return;
    }
    case OEM_CMD_SWITCH_BACK: SwitchBack(card); return;
    case OEM_CMD_KICK: NetDevKickAsync(card); return;
    default: return;
    }
}

// The counter an index names; an index past the header's counters latches 0.
void StatsSelect(NETCARDS_STATE* card, u32 index)
{
    // The header has room for (0x400 - 0xB4) / 8 = 105 counters, so 104 is the last index read.
    O(card).uStatLatch = index < NET_STATS_IN_HEADER ? NetStatRead(card, index) : 0;
}

void SetSendTail(NETCARDS_STATE* card, u32 value)
{
    NetBuffHeader* b = Buf(card);
    // While the head is 0 and the first length word is 0, the ring holds no entry at its start and
    // the guest's tail is ignored.
    if (AtomicRead32(&b->send_head) == 0 && NetRingWordAt(NetSendRing(b), 0) == 0)
        return;
    // Entries are multiples of 16 bytes, so the low bits are cut: 0x1237 becomes 0x1230. This only
    // marks work pending; the worker is not kicked here.
    AtomicWrite32(&b->send_tail, value & ~15u);
    AtomicWrite32(&b->send_pending, 1);
}

void SetRecvHead(NETCARDS_STATE* card, u32 value)
{
    NetBuffHeader* b = Buf(card);
    // With nothing at the start of the ring, the guest's value is disregarded and the head is
    // moved to the tail, which leaves the ring empty.
    if (AtomicRead32(&b->recv_head) == 0 && NetRingWordAt(NetRecvRing(b), 0) == 0)
        AtomicWrite32(&b->recv_head, AtomicRead32(&b->recv_tail));
    else
        AtomicWrite32(&b->recv_head, value & ~15u);
    Lock(card);
    // Arms all three events again after StatusRead zeroed the mask, sparing the driver a separate
    // mask write. If frames remain past the new head, the interrupt is raised at once.
    O(card).uMask = OEM_STATUS_RX | OEM_STATUS_TX_SPACE | OEM_STATUS_LINK_CHANGE;
    AtomicWrite32(&Buf(card)->recv_pending, 0);
    StatusUpdate(card);
    RaiseIfPending(card);
    Unlock(card);
}

void Store(u8* data, u32 size, u32 value) { memcpy(data, &value, size < 4 ? size : 4); }

u32 Load(const u8* data, u32 size)
{
    u32 value = 0;
    memcpy(&value, data, size < 4 ? size : 4);
    return value;
}

IoPortClaim ClaimOf(NETCARDS_STATE* card)
{
    return PortRange(0, OEM_WINDOW_PORTS, IOPORT_SIZES_ALL, oem_port_read, oem_port_write, card,
                     IOPORT_BLOCK_TRANSFER);
}

// Relative to where the window is claimed, not to uBaseAddress: port 0xC006 with a claim at 0xC000
// gives REG_DATA.
u32 OffsetOf(NETCARDS_STATE* card, u16 port) { return (u16)(port - O(card).uPortBase); }

} // namespace

IoPortStatus oem_port_read(u16 port, u32 size, u64 count, void* data, void* context)
{
    auto* card = static_cast<NETCARDS_STATE*>(context);
    u8* bytes = static_cast<u8*>(data);
    const u32 offset = OffsetOf(card, port);
    if (offset == REG_DATA) {
        DataRead(card, size, count, bytes);
        return IOPORT_DONE;
    }
    // Each element is a separate register access with its side effects, so a string read of
    // REG_FRAME moves on one frame per element.
    for (u64 e = 0; e < count; e++, bytes += size) {
        switch (offset) {
        case REG_STATUS: Store(bytes, size, StatusRead(card)); break;
        case REG_FRAME: Store(bytes, size, NextFrame(card)); break;
        case REG_LENGTH: Store(bytes, size, FrameLength(card)); break;
        case REG_STATS:
            Store(bytes, size, (u32)O(card).uStatLatch);
            // A 64-bit counter is read in two halves: a latch of 0x100000005 gives 5, then 1, then
            // 0.
            O(card).uStatLatch >>= 32;
            break;
        case REG_LINK: Store(bytes, size, LinkUp(card) ? 1 : 0); break;
        default: memset(bytes, 0xFF, size); break;
        }
    }
    return IOPORT_DONE;
}

// A byte string at the length register is a whole frame. The emulator
// hands a long string over in pieces: a piece whose string has exactly the
// frame's missing bytes left carries that frame on (after a resume only
// the transmit entry tells), any other begins a frame.
void OneShotWrite(NETCARDS_STATE* card, u64 count, const u8* bytes)
{
    OemNicState& o = O(card);
    const u64 left = IoPortStringLeft() > count ? IoPortStringLeft() : count;
    // For a 1000-byte string in pieces of 600 and 400, the first piece reserves 1000 and leaves
    // 400 in both counts, so the second matches and completes the frame.
    const bool carriesOn = (o.uOneShotLeft && left == o.uOneShotLeft) || (o.bSendEntry && o.uDataWrite == left);
    if (!carriesOn) {
        ClearWrite(o);
        // A frame too long, or without room in the ring, is dropped
        // piece by piece.
        if (left <= NET_MAX_FRAME)
            TransmitBegin(card, (u32)left);
        // Counted for dropped frames too. Otherwise the last 1000 bytes of a 2000-byte string
        // would look like a new frame and be sent.
        o.uOneShotLeft = (u32)left;
    }
    o.uOneShotLeft -= o.uOneShotLeft >= count ? (u32)count : o.uOneShotLeft;
    DataWrite(card, 1, count, bytes);
}

IoPortStatus oem_port_write(u16 port, u32 size, u64 count, void* data, void* context)
{
    auto* card = static_cast<NETCARDS_STATE*>(context);
    const u8* bytes = static_cast<const u8*>(data);
    const u32 offset = OffsetOf(card, port);
    switch (offset) {
    case REG_DATA: DataWrite(card, size, count, bytes); return IOPORT_DONE;
    case REG_LENGTH:
        // A string of bytes is a whole frame. The emulator hands a long
        // string over in pieces: a piece whose string has exactly the
        // frame's missing bytes left carries that frame on.
        if (size == 1)
            OneShotWrite(card, count, bytes);
        return IOPORT_DONE;
    default: break;
    }
    for (u64 e = 0; e < count; e++, bytes += size) {
        const u32 value = Load(bytes, size);
        switch (offset) {
        // Narrow writes are cut to 16 bits, so SWITCH_BACK and KICK, whose values need 32 bits,
        // can be given only by a dword write.
        case REG_COMMAND: Command(card, size == 4 ? value : value & 0xFFFF); break;
        case REG_STATUS:
            Lock(card);
            // Mask and status are handled under one lock hold, so an event already pending raises
            // the interrupt as soon as it is unmasked.
            O(card).uMask = value;
            AtomicWrite32(&Buf(card)->recv_pending, 0);
            StatusUpdate(card);
            RaiseIfPending(card);
            Unlock(card);
            break;
        case REG_FRAME: TransmitBegin(card, value & 0xFFFF); break;
        case REG_STATS: StatsSelect(card, value); break;
        case REG_LINK:
            if (size == 4)
                SetSendTail(card, value);
            break;
        case REG_RECV_HEAD:
            if (size == 4)
                SetRecvHead(card, value);
            break;
        default: break;
        }
    }
    return IOPORT_DONE;
}

void oem_attach(NETCARDS_STATE* card)
{
    const IoPortClaim claim = ClaimOf(card);
    // A failed claim is only logged; the caller gets no result.
    if (!pci_relocate_ports(OWNERS[card->cIndex], 1, &O(card).uPortBase, card->uBaseAddress, &claim, 1))
        OutputToLog(0, "vnt_eth %u: ports at 0x%x are taken", card->cIndex, card->uBaseAddress);
}

void oem_unregister_ports(NETCARDS_STATE* card)
{
    const IoPortClaim claim = ClaimOf(card);
    if (O(card).uPortBase)
        pci_relocate_ports(OWNERS[card->cIndex], 0, &O(card).uPortBase, 0, &claim, 1);
}

void oem_detach(NETCARDS_STATE* card)
{
    Lock(card);
    O(card).uStatus = 0;
    O(card).uMask = 0;
    if (card->Int.PicMask)
        PicLowerIrq(&card->Int);
    Unlock(card);
    // Called after the lock is released, as Command also calls it without the lock.
    net_rx_disable(card);
    oem_unregister_ports(card);
}

// Leaves cConfiguredType alone, which is what SwitchBack later uses to choose the model to return
// to. The ports are not claimed here; that is oem_attach.
void oem_enter(NETCARDS_STATE* card)
{
    card->NotifyHook = oem_notify;
    card->DumpHook = oem_dump;
    NetPollMaskSet(card->cIndex);
    NetStartPollTimer(NET_POLL_TIMER_USEC);
    card->cType = NET_MODEL_OEM;
}

// Does the work of UpdateAndRaise without taking the lock, because the hook's caller already holds
// it and StatusUpdate aborts if it is free.
void oem_notify(NETCARDS_STATE* card)
{
    AtomicWrite32(&Buf(card)->recv_pending, 0);
    StatusUpdate(card);
    RaiseIfPending(card);
}

void oem_dump(NETCARDS_STATE* card)
{
    OutputToLogNoFlags("vnt_eth network card %d; base_addr = %08x", card->cIndex, card->uBaseAddress);
    OutputToLogNoFlags("ISR = 0x%08x, IMR = 0x%08x", O(card).uStatus, O(card).uMask);
    OutputToLogNoFlags("wait_space = %d", O(card).uWaitSpace);
}

void oem_resume_attach(NETCARDS_STATE* card)
{
    // The loaded base is where the saved machine had the window; nothing
    // of this machine is claimed there yet.
    O(card).uPortBase = 0;
    Lock(card);
    oem_attach(card);
    card->NotifyHook = oem_notify;
    card->DumpHook = oem_dump;
    Unlock(card);
}

} // namespace Mon
