// The NE2000/RTL8029 card.
#include "Emulation/Network/Ne2k.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/CheckAsync.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Network/NetCards.h"
#include "Emulation/Network/OemNet.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Std/Runtime.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostLink/AppCallState.h"

// Emulates an NE2000-style card on PCI: guest port accesses become register operations, copies to
// and from the card's buffer memory, and frames exchanged with the host through a shared buffer.
// The port handlers take the card lock and go through Access to the registers, the data port or
// the reset. ReceivePass brings frames in, from the notify hook or when the guest empties its
// ring; Transmit sends them out, and the port write then kicks the host. Register code runs under
// the lock but drops it around the net_rx calls, so card state can change across those.
#define MON_SOURCE_FILE "Emulation\\Network\\ne2k"

namespace Mon {

namespace {

constexpr u8 CR_STP = 0x01, CR_STA = 0x02, CR_TXP = 0x04;
constexpr u8 ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_TXE = 0x08, ISR_RDC = 0x40, ISR_RST = 0x80;
constexpr u8 TSR_PTX = 0x01, TSR_ABT = 0x08;
constexpr u8 RCR_AB = 0x04, RCR_AM = 0x08, RCR_PRO = 0x10;
constexpr u8 TCR_CRC_OFF = 0x01, TCR_LOOPBACK = 0x06;
constexpr u32 PAGE_BYTES = 256;
constexpr u32 MIN_FRAME = 60;
constexpr u8 EEPROM_TAIL[10] = {0x80, 0x29, 0x10, 0xEC, 0x80, 0x29, 0x10, 0xEC, 0x80, 0x29};
constexpr char EEPROM_MARK[] = "Virtual!";
// Offsets 0x10 to 0x17 reach the data port and 0x18 upward the reset port; below them lie the
// sixteen registers.
constexpr u32 DATA_PORT = 0x10, RESET_PORT = 0x18;
// The range type of the BAR 1 window, beside the other devices' windows.
constexpr u32 PHY_MEM_TYPE_NET_WINDOW = 25;
// The new type has to sort strictly between the HPET and PCI window types, so renumbering either
// neighbour stops the build here.
static_assert(PHY_MEM_TYPE_NET_WINDOW > PHY_MEM_TYPE_HPET && PHY_MEM_TYPE_NET_WINDOW < PHY_MEM_TYPE_PCI_WINDOW);

// Port owner names indexed by cIndex; there must be one for each of the MAX_NET_DEVICES slots,
// since a missing entry would be a null name.
const char* const OWNERS[MAX_NET_DEVICES] = {"ne2k0", "ne2k1", "ne2k2",  "ne2k3",  "ne2k4",  "ne2k5",
                                             "ne2k6", "ne2k7", "ne2k8",  "ne2k9",  "ne2k10", "ne2k11",
                                             "ne2k12", "ne2k13", "ne2k14", "ne2k15"};

Ne2kRegs& R(NETCARDS_STATE* card) { return card->ne2k; }

void Lock(NETCARDS_STATE* card) { SpinLockAcquire(&card->lock, NET_CARD_LOCK_SITE); }
void Unlock(NETCARDS_STATE* card) { SpinLockRelease(&card->lock, NET_CARD_LOCK_SITE); }

void Raise(NETCARDS_STATE* card) { PicRaiseIrq(&card->Int); }
void Lower(NETCARDS_STATE* card) { PicLowerIrq(&card->Int); }
// Callers set the ISR bit first. A masked bit stays pending there, and the later IMR write in
// RegWrite raises the line for it.
void RaiseIf(NETCARDS_STATE* card, u8 isrBit)
{
    if (R(card).IMR & isrBit)
        Raise(card);
}

// A byte of card memory at a card address: PROM below 0x4000 (32 bytes,
// repeated), buffer memory above; the address space is 32 KB.
u8 CardByte(NETCARDS_STATE* card, u32 address)
{
    const u32 a = address & 0x7FFF;
    return a < NE2K_MEM_START ? R(card).aProm[a & 0x1F] : R(card).aNetMemBuffer[a - NE2K_MEM_START];
}

// Writes below the buffer memory land in a scratch array that CardByte does not read, so the guest
// cannot alter the PROM bytes that BuildProm made.
void SetCardByte(NETCARDS_STATE* card, u32 address, u8 value)
{
    const u32 a = address & 0x7FFF;
    if (a < NE2K_MEM_START)
        R(card).aPromScratch[a & 0x1F] = value;
    else
        R(card).aNetMemBuffer[a - NE2K_MEM_START] = value;
}

// Whether length bytes from a card address lie in the buffer memory.
bool InMemory(u32 address, u32 length)
{
    // The address is checked against the end first, so the subtraction cannot wrap and a huge
    // length cannot pass.
    return address >= NE2K_MEM_START && address <= NE2K_MEM_END && length <= NE2K_MEM_END - address;
}

// The receiver is off while the card is stopped, while no ring start page is set, and in either
// loopback mode.
bool ReceiverActive(NETCARDS_STATE* card)
{
    const Ne2kRegs& r = R(card);
    return !(r.CR & CR_STP) && r.cPageStart != 0 && (r.TCR & TCR_LOOPBACK) == 0;
}

bool RingEmpty(NETCARDS_STATE* card)
{
    const Ne2kRegs& r = R(card);
    const u8 b = r.cBoundaryPointer, c = r.cCurrentPage;
    // Empty means the current page follows the boundary, directly or across the ring's end, or
    // equals it. With start 0x46, stop 0x60 and boundary 0x5F, the middle test gives 0x5F - 0x60 +
    // 1 + 0x46 = 0x46, so current page 0x46 is empty.
    return c == (u8)(b + 1) || (u8)(b - r.cPageStop + 1 + r.cPageStart) == c || b == c;
}

bool HostRingHasFrames(NETCARDS_STATE* card)
{
    NetBuffHeader* b = card->pNetBuf;
    return AtomicRead32(&b->recv_head) != AtomicRead32(&b->recv_tail);
}

void BuildEeprom(NETCARDS_STATE* card)
{
    Ne2kRegs& r = R(card);
    // The mark shows that the image is already built. It then keeps its first station address,
    // even after the guest has rewritten aPhyAddress through register page 1.
    if (memcmp(r.Eeprom9346 + 8, EEPROM_MARK, 8) == 0)
        return;
    memset(r.Eeprom9346, 0, sizeof r.Eeprom9346);
    memcpy(r.Eeprom9346 + 2, card->aPhyAddress, 6);
    memcpy(r.Eeprom9346 + 8, EEPROM_MARK, 8);
    memcpy(r.Eeprom9346 + 118, EEPROM_TAIL, sizeof EEPROM_TAIL);
}

void EepromSerialReset(Ne2kRegs& r)
{
    r.uEeCommand = 0;
    r.uEeData = 0;
    // Counting down from 8 to 0 collects nine bits, the highest first: a start bit, two opcode
    // bits and six address bits.
    r.uEeBitCount = 8;
}

// Each address byte is stored twice, so the PROM gives the same byte at the even and the odd
// address of a pair. It reads the EEPROM image, so BuildEeprom has to run first.
void BuildProm(Ne2kRegs& r)
{
    memset(r.aProm, 0, sizeof r.aProm);
    for (u32 i = 0; i < 6; i++)
        r.aProm[2 * i] = r.aProm[2 * i + 1] = r.Eeprom9346[2 + i];
    r.aProm[30] = r.aProm[31] = 0x57;
}

// The line drops only when no enabled cause is left; another pending cause keeps it up.
void LowerWhenQuiet(NETCARDS_STATE* card)
{
    if (!(R(card).ISR & R(card).IMR))
        Lower(card);
}

// --- receive ---

// Whether the address filter takes the frame; a broadcast or multicast one
// marks RSR.
bool Accepts(NETCARDS_STATE* card, const u8* frame)
{
    Ne2kRegs& r = R(card);
    if (r.RCR & RCR_PRO)
        return true;
    // Bytes 6 to 11 are the frame's source address: a frame that claims to come from this station
    // is refused. The promiscuous test above comes first, so that mode still takes it.
    if (memcmp(frame + 6, card->aPhyAddress, 6) == 0)
        return false;
    // A unicast frame is this station's only when it names its address, as
    // the DP8390's physical address filter has it.
    if (!(frame[0] & 1))
        return memcmp(frame, card->aPhyAddress, 6) == 0;
    static const u8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (memcmp(frame, broadcast, 6) == 0) {
        if (!(r.RCR & RCR_AB))
            return false;
        r.RSR |= 0x20;
        return true;
    }
    if (!(r.RCR & RCR_AM))
        return false;
    const u32 crc = Ne2kCrc(0xFFFFFFFF, frame, 6);
    // The top six CRC bits pick one of 64 hash bits: the upper three the byte, the lower three the
    // bit in it. Top bits 101011 test bit 3 of aMulticastHash[5].
    if (!(r.aMulticastHash[crc >> 29] >> ((crc >> 26) & 7) & 1))
        return false;
    r.RSR |= 0x20;
    return true;
}

// Makes no range check of its own; callers test the same span with InMemory first, or the copy
// could leave the buffer.
void CopyToCard(NETCARDS_STATE* card, u32 address, const u8* bytes, u32 length)
{
    memcpy(R(card).aNetMemBuffer + (address - NE2K_MEM_START), bytes, length);
}

void SetPrx(NETCARDS_STATE* card)
{
    // Only the change from clear to set raises the line, so a run of frames gives one interrupt
    // until the guest acknowledges PRX.
    if (!(R(card).ISR & ISR_PRX)) {
        R(card).ISR |= ISR_PRX;
        RaiseIf(card, ISR_PRX);
    }
}

// The receive pass: frames of the host's ring into the card's ring while
// it has room. Card lock held.
void ReceivePass(NETCARDS_STATE* card)
{
    Ne2kRegs& r = R(card);
    NetBuffHeader* b = card->pNetBuf;
    // Cleared before the ring is read: a mark set while the loop runs survives the pass instead of
    // being wiped at its end.
    AtomicWrite32(&b->recv_pending, 0);
    for (;;) {
        const u8* frame;
        const i32 got = NetRecvPeek(card, &frame);
        if (got < 0)
            return;
        u32 length = (u32)got;
        // With the receive filter at zero or the cable word nonzero, waiting frames are consumed
        // and dropped, so they do not pile up for later delivery.
        if (AtomicRead32(&b->rec_filter) == 0 || AtomicRead32(&b->cable) != 0) {
            NetRecvSkip(card, length);
            continue;
        }
        // Unlike the drop above, a receiver that is off leaves the frame in the host's ring for a
        // later pass.
        if (!ReceiverActive(card))
            return;
        // Free pages run from the current page up to the boundary, wrapping through the ring's end
        // when the boundary is not ahead. Equal pointers count as the whole ring: start 0x46 and
        // stop 0x60 give 26 pages.
        const u32 freePages = r.cBoundaryPointer > r.cCurrentPage
                                  ? (u32)r.cBoundaryPointer - r.cCurrentPage
                                  : (u32)r.cBoundaryPointer - r.cCurrentPage + r.cPageStop - r.cPageStart;
        // Eight bytes are added to the frame, four of them for the ring header, and the sum is
        // rounded up to pages: 60 bytes need one page, 1514 need (1522 + 255) / 256 = 6.
        const u32 needed = (length + 8 + PAGE_BYTES - 1) / PAGE_BYTES;
        // One page is always held back, because a current page that caught up with the boundary
        // would read as an empty ring. A frame that does not fit stays in the host's ring; PRX
        // prompts the guest to drain, and BoundaryWrite then runs the pass again.
        if (freePages - 1 < needed) {
            SetPrx(card);
            return;
        }
        // One copy of the frame: the host may rewrite its ring meanwhile.
        u8 copy[NET_MAX_FRAME];
        memcpy(copy, frame, length);
        // The length test comes first because the filter reads both addresses, and anything
        // shorter than an Ethernet header is dropped.
        if (length < 14 || !Accepts(card, copy)) {
            NetRecvSkip(card, length);
            continue;
        }
        r.RSR |= 1;
        // The host ring must be advanced by the length it reported, not by the padded length set
        // below.
        const u32 entryLength = length;
        if (length < MIN_FRAME) {
            memset(copy + length, 0, MIN_FRAME - length);
            length = MIN_FRAME;
        }
        // For 1514 bytes at page 0x5E in a ring from 0x46 to 0x60, next is 0x5E + 6 = 0x64, which
        // wraps to 0x4A. Two pages less the header leave room for 508 bytes there, and the other
        // 1006 go to page 0x46.
        u32 next = (u32)r.cCurrentPage + needed;
        if (next >= r.cPageStop)
            next = next - r.cPageStop + r.cPageStart;
        const i32 room = ((i32)r.cPageStop - (i32)r.cCurrentPage) * (i32)PAGE_BYTES - 4;
        const u32 first = room < 0 ? 0 : ((u32)room < length ? (u32)room : length);
        const u32 at = (u32)r.cCurrentPage * PAGE_BYTES;
        // The page registers hold whatever the guest wrote, so a span outside the buffer memory is
        // not copied; the ring still advances and the frame is consumed.
        if (InMemory(at, 4 + first)) {
            // The header is the receive status, the page of the next frame, and the length
            // including these four bytes, low byte first: a 60-byte frame stores 0x40, 0x00.
            const u8 header[4] = {r.RSR, (u8)next, (u8)((length + 4) & 0xFF), (u8)((length + 4) >> 8)};
            CopyToCard(card, at, header, 4);
            CopyToCard(card, at + 4, copy, first);
        }
        const u32 wrapped = (u32)r.cPageStart * PAGE_BYTES;
        if (first < length && InMemory(wrapped, length - first))
            CopyToCard(card, wrapped, copy + first, length - first);
        // The pointer moves only after header and data are in place, since the guest takes pages
        // before it as complete.
        r.cCurrentPage = (u8)next;
        SetPrx(card);
        NetRecvSkip(card, entryLength);
    }
}

// --- transmit ---

void LoopbackFifo(NETCARDS_STATE* card)
{
    // Loopback sends nothing to the host; it leaves in the eight-entry FIFO what the guest reads
    // back through register 6. The entries wrap, so for a long frame only the last bytes remain.
    Ne2kRegs& r = R(card);
    u32 i = 0;
    r.uCrc = 0xFFFFFFFF;
    i32 n = r.TransmitByteCount;
    // Starts at the odd address and steps by two, so one byte of each word enters the FIFO. The
    // loop also runs at n = 0: a count of 4 takes three bytes.
    u32 p = (u32)r.cTransmitPageStart * PAGE_BYTES + 1;
    // The reported count is in words and includes eight more bytes when the CRC is on: 64 bytes
    // give 72 / 2 = 36.
    u32 count = (r.TCR & TCR_CRC_OFF) ? r.TransmitByteCount : r.TransmitByteCount + 8u;
    count /= 2;
    while (n >= 0) {
        const u8 byte = CardByte(card, p);
        r.uFifoLoopback[i] = byte;
        if (!(r.TCR & TCR_CRC_OFF))
            r.uCrc = Ne2kCrc(r.uCrc, &byte, 1);
        i = (i + 1) & 7;
        n -= 2;
        p += 2;
    }
    // Steps back onto the last data byte, which the CRC, or the count when the CRC is off, then
    // overwrites.
    i = (i - 1) & 7;
    if (r.uCrc != 0xFFFFFFFF) {
        for (u32 k = 0; k < 4; k++) {
            r.uFifoLoopback[i] = (r.uCrc >> (8 * k)) & 0xFF;
            i = (i + 1) & 7;
        }
    }
    r.uFifoLoopback[i] = count & 0xFF;
    i = (i + 1) & 7;
    r.uFifoLoopback[i] = (count >> 8) & 0xFF;
    r.uFifoLoopback[(i + 1) & 7] = (count >> 8) & 0xFF;
    // Reads start again from entry 0; RegRead moves this index on with each read of register 6.
    r.cFifoNextByte = 0;
}

// Transmission finishes within the command write: TXP is already clear and the result is in TSR
// and ISR when the guest next reads them.
void Transmit(NETCARDS_STATE* card)
{
    Ne2kRegs& r = R(card);
    r.TSR = 0;
    if (!(r.TCR & TCR_LOOPBACK)) {
        const u32 source = (u32)r.cTransmitPageStart * PAGE_BYTES;
        const u32 length = r.TransmitByteCount;
        if (!InMemory(source, length)) {
            // The DMA would read outside the buffer memory: the frame is
            // aborted, never sent.
            r.TSR = TSR_ABT;
            r.ISR |= ISR_TXE;
            r.CR &= (u8)~CR_TXP;
            RaiseIf(card, ISR_TXE);
            return;
        }
        // A longer frame is cut to NET_MAX_FRAME. With no bytes, or a nonzero cable word, nothing
        // is queued, yet the guest still sees a successful send below.
        const u32 sent = length < NET_MAX_FRAME ? length : NET_MAX_FRAME;
        if (sent && AtomicRead32(&card->pNetBuf->cable) == 0)
            NetSendPut(card, r.aNetMemBuffer + (source - NE2K_MEM_START), sent);
    } else {
        LoopbackFifo(card);
    }
    r.ISR |= ISR_PTX;
    r.CR &= (u8)~CR_TXP;
    r.TSR |= TSR_PTX;
    RaiseIf(card, ISR_PTX);
}

// --- registers ---

void Command(NETCARDS_STATE* card, u8 value)
{
    Ne2kRegs& r = R(card);
    const u8 old = r.CR;
    r.CR = value;
    if (value & CR_STP) {
        r.ISR |= ISR_RST;
        // The lock is released for the net_rx call and taken again, because the caller still
        // counts on holding it.
        Unlock(card);
        net_rx_disable(card);
        Lock(card);
        return;
    }
    if (old & CR_STP) {
        // Leaving the stopped state clears the reset bit, which a guest's ISR write cannot do. The
        // notify is scheduled for frames that waited in the host's ring while the card was
        // stopped.
        r.ISR &= 0x7F;
        const u32 promiscuous = (r.RCR & RCR_PRO) ? 1 : 0;
        Unlock(card);
        net_rx_enable(card, promiscuous);
        Lock(card);
        net_schedule_notify(card);
        // Another VCPU may have written the register meanwhile.
        value = r.CR;
    }
    // Frames still in the card's ring with PRX already acknowledged would otherwise wait unseen,
    // so a start command reports them again.
    if ((value & CR_STA) && ReceiverActive(card) && !RingEmpty(card) && !(r.ISR & ISR_PRX)) {
        r.ISR |= ISR_PRX;
        RaiseIf(card, ISR_PRX);
    }
    if (value & CR_TXP)
        Transmit(card);
}

void Eeprom9346Write(NETCARDS_STATE* card, u8 value)
{
    Ne2kRegs& r = R(card);
    const u8 v = value & 0xFE, d = r.cr9346 & 1;
    // The top two bits choose the mode: 1 reloads the configuration from the EEPROM image, 2
    // drives the serial pins, and 0 and 3 just store the value. Mode 3 is what opens Config2 and
    // Config3 to writes. Bit 0 is the data-out pin, so the guest's value for it is ignored.
    switch (value >> 6) {
    case 1:
        r.cr9346 = v | d;
        BuildEeprom(card);
        EepromSerialReset(r);
        r.Config2 = r.Eeprom9346[0];
        r.Config3 = r.Eeprom9346[1];
        BuildProm(r);
        // 0x21 stops the card and selects register page 0. Command releases the lock on the way,
        // so the mode is cleared only after it returns.
        Command(card, 0x21);
        r.cr9346 = 0;
        return;
    case 2:
        break;
    default:
        r.cr9346 = v | d;
        return;
    }
    // Bit 3 is the chip select; dropping it abandons a half-shifted command, and the next one
    // begins with its first bit.
    if (!(value & 0x08)) {
        EepromSerialReset(r);
        r.cr9346 = v;
        return;
    }
    // Bits move only when the clock in bit 2 falls, so the old register value has to be examined
    // before it is replaced.
    const bool fallingClock = (r.cr9346 & 0x04) && !(value & 0x04);
    r.cr9346 = v | d;
    if (!fallingClock)
        return;
    if (r.uEeCommand == 0) {
        r.uEeData |= (u16)(((value >> 1) & 1) << r.uEeBitCount);
        if (r.uEeBitCount) {
            r.uEeBitCount--;
            return;
        }
        // The three high bits are start and opcode. Reading word 5 shifts in 0x185: the command is
        // 0x180, the word is 5, and image bytes 10 and 11 are loaded, low byte first.
        r.uEeCommand = r.uEeData & 0xFFC0;
        if (r.uEeCommand == 0x140) {
            r.uEeBitCount = 16;
        } else if (r.uEeCommand == 0x180) {
            const u32 word = (r.uEeData - 0x180u) & 0x3F;
            r.uEeData = (u16)(r.Eeprom9346[2 * word] | r.Eeprom9346[2 * word + 1] << 8);
            r.uEeBitCount = 16;
        } else {
            EepromSerialReset(r);
        }
        return;
    }
    // The count starts at 16, so the first clock puts out a zero bit and the next sixteen give the
    // word from bit 15 down to 0. The serial state then resets for a new command.
    r.cr9346 = v | ((r.uEeData >> r.uEeBitCount) & 1);
    if (r.uEeBitCount)
        r.uEeBitCount--;
    else
        EepromSerialReset(r);
}

void Config3Write(NETCARDS_STATE* card, u8 value)
{
    Ne2kRegs& r = R(card);
    // Config3 is writable only while the 9346 register is in mode 3; otherwise the write is
    // ignored. Bit 1 then switches the host's receive path off or on.
    if ((r.cr9346 >> 6) != 3)
        return;
    r.Config3 = value & 0x46;
    Unlock(card);
    if (value & 0x02)
        net_rx_disable(card);
    else
        net_rx_enable(card, 0);
    Lock(card);
    if (!(value & 0x02))
        net_schedule_notify(card);
}

// The guest moves the boundary as it frees pages. New frames are pulled in only once the ring is
// empty; if some arrive, PRX stays set and the guest goes on reading, otherwise PRX is cleared and
// the line may drop.
void BoundaryWrite(NETCARDS_STATE* card, u8 value)
{
    Ne2kRegs& r = R(card);
    r.cBoundaryPointer = value;
    if (!RingEmpty(card))
        return;
    if (HostRingHasFrames(card)) {
        ReceivePass(card);
        if (!RingEmpty(card))
            return;
    }
    r.ISR &= (u8)~ISR_PRX;
    LowerWhenQuiet(card);
}

u8 RegRead(NETCARDS_STATE* card, u32 reg)
{
    Ne2kRegs& r = R(card);
    // The command register answers as register 0 on each page, which also keeps the reg - 1 index
    // below from going negative.
    if (reg == 0)
        return r.CR;
    switch (r.CR >> 6) {
    case 0:
        switch (reg) {
        case 1: return (u8)r.uLocalDmaAddress;
        case 2: return (u8)(r.uLocalDmaAddress >> 8);
        case 3: return r.cBoundaryPointer;
        case 4: return r.TSR;
        case 5: return r.CollisionCnt;
        case 6: {
            const u8 v = (u8)r.uFifoLoopback[r.cFifoNextByte & 15];
            r.cFifoNextByte = (u8)((r.cFifoNextByte + 1) & 15);
            return v;
        }
        case 7:
            // After eight acknowledgements in a row with frames still in the ring, one read hides
            // PRX and raises the line again, so the guest can leave its handler without losing the
            // event. The count restarts, so the next read shows PRX again.
            if (r.uIsrAckCount >= 8 && ((MonState.Param.iOsType >> 8) & 0xFF) != 8) {
                r.uIsrAckCount = 0;
                if ((r.ISR & ISR_PRX) && (r.IMR & ISR_PRX))
                    Raise(card);
                return r.ISR & (u8)~ISR_PRX;
            }
            return r.ISR;
        case 8: return (u8)r.uRemoteDmaAddr;
        case 9: return (u8)(r.uRemoteDmaAddr >> 8);
        case 10: return 0x50;
        case 11: return 0x43;
        case 12: return r.RSR;
        case 13: return r.cFrameAlignError;
        case 14: return r.cCrcError;
        default: return r.cMissedPacketError;
        }
    case 1:
        if (reg <= 6)
            return card->aPhyAddress[reg - 1];
        if (reg == 7)
            return r.cCurrentPage;
        return r.aMulticastHash[reg - 8];
    case 2:
        switch (reg) {
        case 1: return r.cPageStart;
        case 2: return r.cPageStop;
        case 3: return r.cRemotePacketPointer;
        case 4: return r.cTransmitPageStart;
        case 5: return r.cLocalPacketPointer;
        case 6: return (u8)(r.uAddressCounter >> 8);
        case 7: return (u8)r.uAddressCounter;
        case 12: return r.RCR;
        case 13: return r.TCR;
        case 14: return r.DCR;
        case 15: return r.IMR;
        default: return 0xFF;
        }
    default:
        switch (reg) {
        case 1: return r.cr9346;
        case 3: return 0;
        case 5: return r.Config2;
        case 6: return r.Config3;
        // Registers 14 and 15 return the two bytes of device ID 0x8029, matching the ID set in
        // ne2k_pci_init.
        case 14: return 0x29;
        case 15: return 0x80;
        default: return 0xFF;
        }
    }
}

void RegWrite(NETCARDS_STATE* card, u32 reg, u8 value)
{
    Ne2kRegs& r = R(card);
    if (reg == 0) {
        Command(card, value);
        return;
    }
    switch (r.CR >> 6) {
    case 0:
        switch (reg) {
        case 1: r.cPageStart = value; return;
        case 2: r.cPageStop = value; return;
        case 3: BoundaryWrite(card, value); return;
        case 4: r.cTransmitPageStart = value; return;
        case 5: r.TransmitByteCount = (u16)((r.TransmitByteCount & 0xFF00) | value); return;
        case 6: r.TransmitByteCount = (u16)((r.TransmitByteCount & 0x00FF) | value << 8); return;
        case 7:
            // Counts acknowledgements made while frames remain in the ring; an empty ring starts
            // it again at zero. RegRead acts on the count.
            r.uIsrAckCount = RingEmpty(card) ? 0 : r.uIsrAckCount + 1;
            // Writing ones clears causes, but bit 7 is masked out: writing 0xFF leaves the reset
            // bit standing until a start command.
            r.ISR &= (u8)~(value & 0x7F);
            LowerWhenQuiet(card);
            return;
        case 8: r.uRemoteDmaAddr = (r.uRemoteDmaAddr & 0xFF00) | value; return;
        case 9: r.uRemoteDmaAddr = (r.uRemoteDmaAddr & 0x00FF) | (u32)value << 8; return;
        case 10: r.uRemoteByteCount = (u16)((r.uRemoteByteCount & 0xFF00) | value); return;
        case 11: r.uRemoteByteCount = (u16)((r.uRemoteByteCount & 0x00FF) | value << 8); return;
        case 12: {
            r.RCR = value;
            Unlock(card);
            net_rx_set_promisc(card, (value & RCR_PRO) ? 1 : 0);
            Lock(card);
            return;
        }
        case 13: r.TCR = value; return;
        case 14: r.DCR = value; return;
        default:
            r.IMR = value & 0x7F;
            // A changed mask takes effect at once: a cause that was pending while masked raises
            // the line now, and masking the last one lowers it.
            if (r.ISR & r.IMR)
                Raise(card);
            else
                Lower(card);
            return;
        }
    case 1:
        // The guest may change its station address, and the receive filter follows it.
        // aConfiguredMac stays as it was and is what a machine reset restores.
        if (reg <= 6)
            card->aPhyAddress[reg - 1] = value;
        else if (reg == 7)
            r.cCurrentPage = value;
        else
            r.aMulticastHash[reg - 8] = value;
        return;
    case 2:
        switch (reg) {
        case 1: r.uLocalDmaAddress = (r.uLocalDmaAddress & 0xFF00) | value; return;
        case 2: r.uLocalDmaAddress = (r.uLocalDmaAddress & 0x00FF) | (u32)value << 8; return;
        case 3: r.cRemotePacketPointer = value; return;
        case 5: r.cLocalPacketPointer = value; return;
        case 6: r.uAddressCounter = (r.uAddressCounter & 0x00FF) | (u32)value << 8; return;
        case 7: r.uAddressCounter = (r.uAddressCounter & 0xFF00) | value; return;
        default: return;
        }
    default:
        switch (reg) {
        case 1: Eeprom9346Write(card, value); return;
        case 5:
            if ((r.cr9346 >> 6) == 3)
                r.Config2 = value & 0xE0;
            return;
        case 6: Config3Write(card, value); return;
        default: return;
        }
    }
}

// One element of the data port: its bytes each at a card address inside
// the 32 KB space, so an element at the end of memory stays in it. Then the
// remote DMA address and count advance.
void DataElement(NETCARDS_STATE* card, u32 size, u8* element, bool write)
{
    Ne2kRegs& r = R(card);
    for (u32 i = 0; i < size; i++) {
        if (write)
            SetCardByte(card, r.uRemoteDmaAddr + i, element[i]);
        else
            element[i] = CardByte(card, r.uRemoteDmaAddr + i);
    }
    u32 consumed = size;
    const u32 wordMode = (r.DCR & 1) + 1u;
    // In word mode a byte access still uses up a whole word while more than one byte remains: with
    // a count of 10 it leaves 8. With a count of 1 it consumes just that byte.
    if (consumed < wordMode && consumed < r.uRemoteByteCount)
        consumed = wordMode;
    r.uRemoteDmaAddr += consumed;
    // Remote DMA wraps like the ring, so a frame split at the end reads on without a new address:
    // with stop 0x60 and start 0x46, reaching 0x6000 continues at 0x4600. A zero stop page
    // disables the wrap.
    if (r.cPageStop && r.uRemoteDmaAddr >= (u32)r.cPageStop * PAGE_BYTES)
        r.uRemoteDmaAddr = (u32)r.cPageStart * PAGE_BYTES;
    // When the count is used up, or was already zero, it is held at zero and remote DMA completion
    // is reported, rather than letting the subtraction wrap.
    if (consumed < r.uRemoteByteCount) {
        r.uRemoteByteCount = (u16)(r.uRemoteByteCount - consumed);
    } else {
        r.ISR |= ISR_RDC;
        r.uRemoteByteCount = 0;
        RaiseIf(card, ISR_RDC);
    }
}

// Runs with the card lock held. Each element of a repeated access starts at the same port, and the
// data pointer moves on by its size.
void Access(NETCARDS_STATE* card, u32 offset, u32 size, u64 count, u8* data, bool write)
{
    for (u64 e = 0; e < count; e++, data += size) {
        if (offset < DATA_PORT) {
            // A wide access touches consecutive registers in order, each going through the page
            // selection afresh. A write that changes the command register therefore decides which
            // page the bytes after it reach.
            for (u32 i = 0; i < size; i++) {
                const u32 reg = (offset + i) & 0xF;
                if (write)
                    RegWrite(card, reg, data[i]);
                else
                    data[i] = RegRead(card, reg);
            }
        } else if (offset < RESET_PORT) {
            DataElement(card, size, data, write);
        } else if (write) {
            // Only a write to the reset port resets the card; a read there leaves the data buffer
            // untouched.
            ne2k_reset(card);
        }
    }
}

u32 NE2K_GetBarSize(PCIDevice_t*, u32 bar)
{
    return bar == 0 ? NE2K_PORTS : bar == 1 ? NET_BUFF_WINDOW_BYTES : 0;
}

IoPortClaim PortsOf(NETCARDS_STATE* card)
{
    return PortRange(0, NE2K_PORTS, IOPORT_SIZES_ALL, ne2k_port_read, ne2k_port_write, card, IOPORT_BLOCK_TRANSFER);
}

void InstallPorts(NETCARDS_STATE* card, u32 base)
{
    const IoPortClaim claim = PortsOf(card);
    if (!pci_relocate_ports(OWNERS[card->cIndex], 1, &card->uBaseAddress, base, &claim, 1))
        OutputToLog(0, "ne2k %u: ports at 0x%x are taken", card->cIndex, base);
}

// The NE2000 handlers at base, the card back in NE2000 mode with the
// registers it had.
void ReassignAt(NETCARDS_STATE* card, u32 base)
{
    // Takes the lock itself, so callers must not hold it. The idle hook goes in first, so no
    // notify runs the receive code while the ports change hands; ne2k_notify returns once they are
    // installed.
    Lock(card);
    card->NotifyHook = net_idle_notify;
    Unlock(card);
    if (card->cType == NET_MODEL_OEM) {
        oem_detach(card);
        // The window held the base; none of the NE2000 ports is claimed.
        card->uBaseAddress = 0;
    } else {
        ne2k_unregister_ports(card);
    }
    // The card leaves the poll timer: its register writes kick the host.
    NetStopPollTimer();
    NetPollMaskClear(card->cIndex);
    NetStartPollTimer(NET_POLL_TIMER_USEC);
    Lock(card);
    R(card).uIsrAckCount = 0;
    if (base)
        InstallPorts(card, base);
    card->NotifyHook = ne2k_notify;
    card->cType = NET_MODEL_NE2K;
    card->DumpHook = ne2k_dump;
    Unlock(card);
}

// The reverse of ReassignAt: the notify hook is idled, interrupts are masked and receiving is
// stopped before the OEM side takes over the same base.
void SwitchToOem(NETCARDS_STATE* card)
{
    Lock(card);
    card->NotifyHook = net_idle_notify;
    R(card).IMR = 0;
    card->oem.uMask = 0;
    if (card->Int.PicMask)
        Lower(card);
    Unlock(card);
    net_rx_disable(card);
    Lock(card);
    memcpy(card->aPhyAddress, card->aConfiguredMac, 6);
    // Unregistering hands uBaseAddress over with a new base of zero, so the value is saved and put
    // back for oem_attach.
    const u32 base = card->uBaseAddress;
    ne2k_unregister_ports(card);
    card->uBaseAddress = base;
    oem_attach(card);
    oem_enter(card);
    Unlock(card);
}

// BAR 1: the card's network buffer, header and rings, as guest memory.
u64 MapWindowPage(PhyMemRange* range, u32 index, u64, u32)
{
    for (u32 n = 0; n < MAX_NET_DEVICES; n++) {
        NETCARDS_STATE* card = NetCard(n);
        // The range carries no card pointer; its owner is the card whose aBufWindowPages array it
        // was created with.
        if (!card || range->pPageInfo != card->aBufWindowPages)
            continue;
        if (index < NET_BUFF_PAGES)
            return card->aNetBufPages[index];
        OutputToLog(0, "[ne2k_get_page]\tInvalid physical page index (0x%x) or card number(%d)", index, n);
        return PHY_NO_HOST_PAGE;
    }
    return PHY_NO_HOST_PAGE;
}

void PlaceWindow(NETCARDS_STATE* card, u32 enabled)
{
    const u64 base = PciConfRead(card->pPciDevice, PCI_BAR0 + 4, 4) & 0xFFFFF000u;
    // The old window is removed before anything is checked, so a move or a disable cannot leave
    // the buffer mapped at its former address. A nonzero uBufWindowBase means a window is in
    // place.
    if (card->uBufWindowBase) {
        PhyMemRemoveGuestPhyPagesRange((u32)(card->uBufWindowBase >> PAGE_SHIFT));
        card->uBufWindowBase = 0;
    }
    if (!enabled || !base || !PciWindowPlaceable(base, NET_BUFF_PAGES))
        return;
    // The base is recorded only if the range was created, so a failed placement is not removed
    // later.
    if (PhyMemCreateGuestPhyPagesRangeEx((u32)(base >> PAGE_SHIFT), NET_BUFF_PAGES, PHY_MEM_TYPE_NET_WINDOW,
                                         PHY_NO_SWAP, card->aBufWindowPages, MapWindowPage, nullptr, 0))
        card->uBufWindowBase = base;
}

u32 NE2K_ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled)
{
    auto* card = static_cast<NETCARDS_STATE*>(dev->DevContext);
    // DevContext is filled in only after the device has been registered, so an event before that
    // is ignored.
    if (!card)
        return 0;
    if (event == PCI_EVENT_MEMORY) {
        PlaceWindow(card, enabled);
        return 0;
    }
    if (event != PCI_EVENT_IO)
        return 0;
    // The ports go first, whichever mode owns them, even when the event only disables I/O.
    if (card->cType == NET_MODEL_OEM) {
        oem_unregister_ports(card);
        card->uBaseAddress = 0;
    } else {
        ne2k_unregister_ports(card);
    }
    // The low two bits of an I/O BAR are flags, not address. A new base brings the card back in
    // NE2000 mode, even if it was in OEM mode before.
    const u32 base = PciConfRead(dev, PCI_BAR0, 4) & ~3u;
    if (!enabled || !base)
        return 0;
    ReassignAt(card, base);
    return 0;
}

// The network resume attaches the card's ports again itself.
const PciDeviceOps NE2K_OPS = {
    .ConfigRead = nullptr,
    .ConfigWrite = nullptr,
    .ResourceChanged = NE2K_ResourceChanged,
    .GetBarSize = NE2K_GetBarSize,
    .uResumeFlags = PCI_RESUME_OWN_PORTS,
};

} // namespace

// CRC-32 with each byte's lowest bit first and a left-shifting register, without a final
// inversion. Passing a result back in continues the sum, as LoopbackFifo does byte by byte.
u32 Ne2kCrc(u32 crc, const u8* bytes, u32 length)
{
    for (u32 k = 0; k < length; k++) {
        for (u32 bit = 0; bit < 8; bit++) {
            const u32 b = (crc >> 31) ^ ((bytes[k] >> bit) & 1);
            crc <<= 1;
            if (b)
                crc ^= 0x04C11DB7;
        }
    }
    return crc;
}

// Cards 0 to 4 take devices 5 to 9 on bus 0, and cards 5 to 15 take devices 1 to 11 on bus 2: card
// 5 is device 1 there.
u32 netcard_pci_addr(u32 n)
{
    if (n < 5)
        return PciBdf(0, 5 + n, 0);
    if (n < MAX_NET_DEVICES)
        return PciBdf(2, n - 4, 0);
    OutputToLog(0, "[Pci]\t\tInvalid index in netcard_pci_addr %u", n);
    return 0;
}

void ne2k_pci_init(NETCARDS_STATE* card)
{
    char name[16];
    snprintf(name, sizeof name, "rtl%d", (i32)card->cIndex);
    // The interrupt source has to be set up before its address is given to the PCI device below.
    DevIrqInitSource(&card->Int, 0, name);
    PCIDevice_t* dev = PCIeDeviceOn(&NE2K_OPS, netcard_pci_addr(card->cIndex), 1, &card->Int);
    if (!dev) {
        OutputToLog(0, "ne2k %u: initialization failed. Unable to register PCIe device", card->cIndex);
        return;
    }
    card->pPciDevice = dev;
    dev->DevContext = card;
    // Without an event descriptor there is no affinity cell to share, and a null pointer is passed
    // instead.
    u16* affinity = card->Monev.pDesc ? &card->Monev.pDesc->uAffinityIndex : nullptr;
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_NET_NIC, card->cIndex, 0, nullptr, affinity ? &affinity : nullptr);
    // The vendor ID 0x10EC is the low half and the device ID 0x8029 the high half of this value.
    PciConfSet(dev, PCI_VENDOR_ID, 0x802910EC, 4);
    PciConfSet(dev, PCI_COMMAND, 0, 4);
    PciConfSet(dev, PCI_REVISION, 0, 1);
    PciConfSet(dev, 0x0A, 0x0200, 2);
    // Bit 0 marks BAR 0 as I/O space, while BAR 1 is left as a memory BAR. Both have no address
    // until one is assigned.
    PciConfSet(dev, PCI_BAR0, 1, 4);
    PciConfSet(dev, PCI_BAR0 + 4, 0, 4);
    PciConfSet(dev, 0x30, 0, 4);
}

// The caller must hold the card lock, or the monitor aborts; it is released for a moment around
// net_rx_disable. The station address is left alone.
void ne2k_reset(NETCARDS_STATE* card)
{
    if (NetCardLockFree(card))
        MON_ABORT("Network-lock is not held");
    Unlock(card);
    net_rx_disable(card);
    Lock(card);
    Ne2kRegs& r = R(card);
    r.CR = 0x09;
    r.ISR = ISR_RST;
    r.IMR = 0;
    r.DCR = 0x04;
    r.TCR = r.TSR = 0;
    r.RCR = 0x04;
    r.RSR = 0;
    r.uLocalDmaAddress = 0;
    r.cPageStart = r.cPageStop = r.cBoundaryPointer = r.cTransmitPageStart = r.CollisionCnt = 0;
    r.TransmitByteCount = 0;
    r.Fifo = 0;
    r.uRemoteDmaAddr = 0;
    r.uRemoteByteCount = 0;
    r.cFrameAlignError = r.cCrcError = r.cMissedPacketError = 0;
    r.cCurrentPage = 0;
    r.cRemotePacketPointer = r.cLocalPacketPointer = 0;
    r.uAddressCounter = 0;
    r.uIsrAckCount = 0;
    // The image has to exist before the configuration bytes and the PROM are taken from it.
    BuildEeprom(card);
    EepromSerialReset(r);
    r.cr9346 = 0;
    r.Config2 = r.Eeprom9346[0];
    r.Config3 = r.Eeprom9346[1];
    BuildProm(r);
    memset(r.aMulticastHash, 0, sizeof r.aMulticastHash);
    memset(r.aNetMemBuffer, 0, sizeof r.aNetMemBuffer);
}

// The bus's reset line: the card as its start-up left it, with the
// configured station address, and its interrupt down.
void ne2k_machine_reset(NETCARDS_STATE* card)
{
    Lock(card);
    ne2k_reset(card);
    memcpy(card->aPhyAddress, card->aConfiguredMac, sizeof card->aPhyAddress);
    // The reset clears IMR without touching the line, so a raised interrupt is lowered here.
    if (card->Int.PicMask)
        Lower(card);
    Unlock(card);
}

void ne2k_notify(NETCARDS_STATE* card) { ReceivePass(card); }

// The base is passed by value, so it survives ReassignAt clearing or releasing uBaseAddress before
// the ports are claimed again.
void net_reassign_to_ne2k(NETCARDS_STATE* card) { ReassignAt(card, card->uBaseAddress); }

void ne2k_dump(NETCARDS_STATE* card)
{
    OutputToLogNoFlags("ne2k network card %d; base_addr = %08x", card->cIndex, card->uBaseAddress);
    OutputToLogNoFlags("ISR = 0x%02x, IMR = 0x%02x", R(card).ISR, R(card).IMR);
}

void ne2k_unregister_ports(NETCARDS_STATE* card)
{
    const IoPortClaim claim = PortsOf(card);
    // A zero base means no ports are claimed, so calling this twice does no harm.
    if (card->uBaseAddress)
        pci_relocate_ports(OWNERS[card->cIndex], 0, &card->uBaseAddress, 0, &claim, 1);
}

void ne2k_resume_attach(NETCARDS_STATE* card)
{
    // The loaded base is where the saved machine had the ports.
    const u32 base = card->uBaseAddress;
    // Nothing is claimed at the loaded base yet; zeroing it makes InstallPorts claim the ports
    // anew rather than move them from there.
    card->uBaseAddress = 0;
    if (base)
        NetPollMaskClear(card->cIndex);
    Lock(card);
    if (base)
        InstallPorts(card, base);
    card->NotifyHook = ne2k_notify;
    card->DumpHook = ne2k_dump;
    Unlock(card);
}

IoPortStatus ne2k_port_read(u16 port, u32 size, u64 count, void* data, void* context)
{
    auto* card = static_cast<NETCARDS_STATE*>(context);
    Lock(card);
    Access(card, port & 0x1F, size, count, static_cast<u8*>(data), false);
    Unlock(card);
    return IOPORT_DONE;
}

IoPortStatus ne2k_port_write(u16 port, u32 size, u64 count, void* data, void* context)
{
    auto* card = static_cast<NETCARDS_STATE*>(context);
    const u32 offset = port & 0x1F;
    // A single 32-bit write to offset 0 may carry one of two special commands. They are handled
    // before the lock is taken, because SwitchToOem takes it itself. Other values go on as four
    // register writes.
    if (size == 4 && offset == 0 && count == 1) {
        u32 value;
        memcpy(&value, data, sizeof value);
        if (value == NE2K_KICK_VALUE) {
            NetDevKickAsync(card);
            return IOPORT_DONE;
        }
        if (value == NET_OEM_SWITCH_VALUE) {
            SwitchToOem(card);
            return IOPORT_DONE;
        }
    }
    Lock(card);
    Access(card, offset, size, count, static_cast<u8*>(data), true);
    // Read under the lock, once the access has queued its frames; the kick itself waits until the
    // lock is released.
    const u32 pending = AtomicRead32(&card->pNetBuf->send_pending);
    Unlock(card);
    if (pending)
        NetDevKickAsync(card);
    return IOPORT_DONE;
}

} // namespace Mon
