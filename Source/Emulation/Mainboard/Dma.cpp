// The two DMA controllers. No lock: the guest programs them from one
// processor at a time and transfers run on VCPU 0 only.
#include "Emulation/Mainboard/Dma.h"
#include "Emulation/Mainboard/DmaRow.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Std/Runtime.h"
#include "Emulation/IoPorts.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Dma"

namespace Mon {

DMA_STATE g_DmaState;

namespace {

// Register numbers of a controller: its port on controller 0, (port -
// 0xC0) / 2 on controller 1.
enum DmaRegister : u32 {
    DMA_REG_LAST_CHANNEL = 0x07,      // address (even) and count (odd) of channel reg / 2
    DMA_REG_STATUS_COMMAND = 0x08,
    DMA_REG_REQUEST = 0x09,
    DMA_REG_SINGLE_MASK = 0x0A,
    DMA_REG_MODE = 0x0B,
    DMA_REG_CLEAR_FLIP_FLOP = 0x0C,
    DMA_REG_MASTER_CLEAR = 0x0D,
    DMA_REG_CLEAR_MASKS = 0x0E,
    DMA_REG_ALL_MASKS = 0x0F,
};


constexpr u8 DMA_STATUS_REQUEST_SHIFT = 4;
constexpr u8 DMA_STATUS_TC_BITS = 0x0F;
constexpr u8 DMA_MASK_BITS_UNUSED = 0xF0;
constexpr u8 DMA_CHANNEL_BITS = 0x03;
constexpr u8 DMA_REQUEST_SET = 0x04;
constexpr u8 DMA_MASK_SET = 0x04;
constexpr u16 DMA_COUNT_AT_TC = 0xFFFF;

// The channel of each page port (by port & 0xF), or NO_CHANNEL for the
// ports that only hold a byte.
constexpr u8 NO_CHANNEL = 0xFF;
constexpr u8 PAGE_PORT_CHANNEL[16] = {
    NO_CHANNEL, 2, 3, 1, NO_CHANNEL, NO_CHANNEL, NO_CHANNEL, 0,
    NO_CHANNEL, 6, 7, 5, NO_CHANNEL, NO_CHANNEL, NO_CHANNEL, 4,
};

DMA_STATE& State() { return g_DmaState; }
DMA_CHIP& ChipOf(u32 channel) { return State().Chip[channel / DMA_CHIP_CHANNELS]; }
DMA_CHIP_CHANNEL& ChannelOf(u32 channel) { return ChipOf(channel).Channel[channel % DMA_CHIP_CHANNELS]; }
bool IsChip1(const DMA_CHIP& c) { return &c == &State().Chip[1]; }
// Word channels address in words.
u32 WidthShift(const DMA_CHIP& c) { return IsChip1(c) ? 1 : 0; }

u8 RequestBit(u32 i) { return (u8)(1u << (DMA_STATUS_REQUEST_SHIFT + i)); }

// The lowest channel of the controller that requests and is unmasked, or -1.
i32 LowestReady(const DMA_CHIP& c)
{
    for (u32 i = 0; i < DMA_CHIP_CHANNELS; i++)
        if ((c.cRegStatus & RequestBit(i)) && !c.bMask[i])
            return (i32)i;
    return -1;
}

void Reevaluate(DMA_CHIP& c)
{
    DMA_STATE& s = State();
    const bool chip1 = IsChip1(c);
    if (!(c.cRegStatus >> DMA_STATUS_REQUEST_SHIFT)) {
        if (chip1)
            s.HRQ = s.HLDA = 0;
        else
            DmaSetRequest(DMA_CASCADE_CHANNEL, 0);
        return;
    }
    // A request whose channels are all masked changes nothing.
    if (LowestReady(c) < 0)
        return;
    if (chip1)
        s.HRQ = 1;
    else
        DmaSetRequest(DMA_CASCADE_CHANNEL, 1);
}

// Whether the block stays inside the channel's 64 KB page (128 KB for word
// channels): the address counter wraps inside its page, which one call
// moving the whole block cannot follow.
bool BlockInPage(const DMA_CHIP& c, const DMA_CHIP_CHANNEL& ch)
{
    const u32 w = WidthShift(c);
    const u64 start = ((u64)ch.cRegPage << 16) | ((u64)ch.wCurAddr << w);
    const u64 length = (u64)ch.wCurCnt << w;
    const u64 end = ch.Mode.cDecAddr ? start - length : start + length;
    const u32 pageShift = 16 + w;
    return (start >> pageShift) == (end >> pageShift);
}

// A block that would leave its page is not moved; the channel still
// reaches terminal count.
void Transfer(DMA_CHIP& c, u32 i)
{
    DMA_STATE& s = State();
    DMA_CHIP_CHANNEL& ch = c.Channel[i];
    c.DACK[i] = 1;
    const bool inPage = BlockInPage(c, ch);
    if (!inPage)
        OutputToLog(0, "dma: channel %u block at page 0x%02x address 0x%04x count 0x%04x leaves its page; not moved",
                    (IsChip1(c) ? DMA_CHIP_CHANNELS : 0) + i, ch.cRegPage, ch.wCurAddr, ch.wCurCnt);
    if (inPage && ch.dmaRead && ch.dmaWrite) {
        const u32 address = ((u32)ch.cRegPage << 16) | ((u32)ch.wCurAddr << WidthShift(c));
        if (ch.Mode.cRWFlag <= DMA_TRANSFER_TO_MEMORY)
            ch.dmaWrite(address, ch.wCurCnt);
        else
            ch.dmaRead(address, ch.wCurCnt);
    }
    // The address always moves upward by the whole block.
    ch.wCurAddr = (u16)(ch.wCurAddr + ch.wCurCnt + 1);
    ch.wCurCnt = DMA_COUNT_AT_TC;
    c.cRegStatus |= (u8)(1u << i);
    s.TC = 1;
    if (ch.Mode.cAutoInit) {
        ch.wCurAddr = ch.wBaseAddr;
        ch.wCurCnt = ch.wBaseCnt;
    } else {
        c.bMask[i] = 1;
    }
}

// The register of a controller port, false for the odd ports between
// controller 1's registers.
bool DecodeChipPort(u16 port, DMA_CHIP** chip, u32* reg)
{
    if (port <= DMA_CHIP0_LAST_PORT) {
        *chip = &State().Chip[0];
        *reg = port;
        return true;
    }
    const u32 offset = (u32)port - DMA_CHIP1_FIRST_PORT;
    if (offset & 1)
        return false;
    *chip = &State().Chip[1];
    *reg = offset / 2;
    return true;
}

bool IsPagePort(u16 port) { return port >= DMA_PAGE_FIRST_PORT && port <= DMA_PAGE_LAST_PORT; }

u8* PageRegister(u16 port)
{
    const u8 channel = PAGE_PORT_CHANNEL[port & 0xF];
    if (channel == NO_CHANNEL)
        return &State().cRegExtra[port & 0xF];
    return &ChannelOf(channel).cRegPage;
}

// Address or count: one byte per access through the flip-flop.
u8 ReadAddressOrCount(DMA_CHIP& c, u32 reg)
{
    const DMA_CHIP_CHANNEL& ch = c.Channel[reg / 2];
    const u16 value = (reg & 1) ? ch.wCurCnt : ch.wCurAddr;
    const u8 byte = c.bSwitch ? (u8)(value >> 8) : (u8)value;
    c.bSwitch ^= 1;
    return byte;
}

void WriteAddressOrCount(DMA_CHIP& c, u32 reg, u8 value)
{
    DMA_CHIP_CHANNEL& ch = c.Channel[reg / 2];
    u16& base = (reg & 1) ? ch.wBaseCnt : ch.wBaseAddr;
    u16& current = (reg & 1) ? ch.wCurCnt : ch.wCurAddr;
    if (c.bSwitch) {
        base |= (u16)(value << 8);
        current |= (u16)(value << 8);
    } else {
        base = current = value;
    }
    c.bSwitch ^= 1;
}

IoPortStatus ReadRegister(DMA_CHIP& c, u32 reg, u8* value)
{
    if (reg <= DMA_REG_LAST_CHANNEL) {
        *value = ReadAddressOrCount(c, reg);
        return IOPORT_DONE;
    }
    switch (reg) {
    case DMA_REG_STATUS_COMMAND:
        *value = c.cRegStatus;
        c.cRegStatus &= (u8)~DMA_STATUS_TC_BITS;
        return IOPORT_DONE;
    case DMA_REG_ALL_MASKS: {
        u8 masks = DMA_MASK_BITS_UNUSED;
        for (u32 i = 0; i < DMA_CHIP_CHANNELS; i++)
            masks |= (u8)(c.bMask[i] ? 1u << i : 0);
        *value = masks;
        return IOPORT_DONE;
    }
    default:
        return IOPORT_FAILED;
    }
}

void WriteRegister(DMA_CHIP& c, u32 reg, u8 value)
{
    if (reg <= DMA_REG_LAST_CHANNEL) {
        WriteAddressOrCount(c, reg, value);
        return;
    }
    const u32 i = value & DMA_CHANNEL_BITS;
    switch (reg) {
    case DMA_REG_STATUS_COMMAND:
        c.cRegCmd = value;
        Reevaluate(c);
        return;
    case DMA_REG_REQUEST:
        if (value & DMA_REQUEST_SET)
            c.cRegStatus |= RequestBit(i);
        else
            c.cRegStatus &= (u8)~RequestBit(i);
        Reevaluate(c);
        return;
    case DMA_REG_SINGLE_MASK:
        c.bMask[i] = (value & DMA_MASK_SET) ? 1 : 0;
        Reevaluate(c);
        return;
    case DMA_REG_MODE: {
        DMA_CHANNEL_MODE& m = c.Channel[i].Mode;
        m.cType = (u8)(value >> 6);
        m.cDecAddr = (value >> 5) & 1;
        m.cAutoInit = (value >> 4) & 1;
        m.cRWFlag = (value >> 2) & 3;
        return;
    }
    case DMA_REG_CLEAR_FLIP_FLOP:
        c.bSwitch = 0;
        return;
    case DMA_REG_MASTER_CLEAR:
        for (u32& mask : c.bMask)
            mask = 1;
        c.cRegCmd = 0;
        c.cRegStatus = 0;
        c.bSwitch = 0;
        return;
    case DMA_REG_CLEAR_MASKS:
        for (u32& mask : c.bMask)
            mask = 0;
        Reevaluate(c);
        return;
    case DMA_REG_ALL_MASKS:
        for (u32 n = 0; n < DMA_CHIP_CHANNELS; n++)
            c.bMask[n] = (value >> n) & 1;
        Reevaluate(c);
        return;
    default:
        return;
    }
}

IoPortStatus WriteByte(u16 port, u8 value)
{
    if (IsPagePort(port)) {
        *PageRegister(port) = value;
        return IOPORT_DONE;
    }
    DMA_CHIP* c;
    u32 reg;
    if (!DecodeChipPort(port, &c, &reg))
        return IOPORT_FAILED;
    WriteRegister(*c, reg, value);
    return IOPORT_DONE;
}

} // namespace

// The controllers as the reset line leaves them: every channel masked,
// nothing programmed. The channels the devices registered stay theirs, and
// a device's request line stays as that device drives it (the cascade's
// is the first controller's, all masked now).
void DmaPowerOn()
{
    DMA_STATE& s = State();
    DMA_STATE kept = s;
    memset(&s, 0, sizeof s);
    for (u32 i = 0; i < 2; i++) {
        DMA_CHIP& c = s.Chip[i];
        for (u32& mask : c.bMask)
            mask = 1;
        for (u32 n = 0; n < DMA_CHIP_CHANNELS; n++) {
            const DMA_CHIP_CHANNEL& was = kept.Chip[i].Channel[n];
            c.Channel[n].bUsed = was.bUsed;
            c.Channel[n].dmaRead = was.dmaRead;
            c.Channel[n].dmaWrite = was.dmaWrite;
            if (i == 1 && n == 0)
                continue;
            c.DRQ[n] = kept.Chip[i].DRQ[n];
            if (c.DRQ[n] && c.Channel[n].bUsed)
                c.cRegStatus |= RequestBit(n);
        }
    }
}

void DmaInit()
{
    memset(&State(), 0, sizeof(DMA_STATE));
    ChannelOf(DMA_CASCADE_CHANNEL).bUsed = 1;
    DmaPowerOn();
}

u32 DmaRegisterChannel(u32 channel, DmaTransferFunc dmaRead, DmaTransferFunc dmaWrite)
{
    if (channel == DMA_CASCADE_CHANNEL || channel >= DMA_CHANNELS)
        return 0;
    DMA_CHIP_CHANNEL& ch = ChannelOf(channel);
    if (ch.bUsed)
        return 0;
    ch.dmaRead = dmaRead;
    ch.dmaWrite = dmaWrite;
    ch.bUsed = 1;
    return 1;
}

u32 DmaUnregisterChannel(u32 channel)
{
    if (channel == DMA_CASCADE_CHANNEL || channel >= DMA_CHANNELS)
        return 0;
    DMA_CHIP_CHANNEL& ch = ChannelOf(channel);
    if (!ch.bUsed)
        return 0;
    ch.bUsed = 0;
    ch.dmaRead = nullptr;
    ch.dmaWrite = nullptr;
    return 1;
}

void DmaSetRequest(u32 channel, u32 active)
{
    if (channel >= DMA_CHANNELS)
        MON_ABORT("PANIC@90.2");
    DMA_CHIP& c = ChipOf(channel);
    const u32 i = channel % DMA_CHIP_CHANNELS;
    c.DRQ[i] = active;
    if (!c.Channel[i].bUsed)
        return;
    if (active)
        c.cRegStatus |= RequestBit(i);
    else
        c.cRegStatus &= (u8)~RequestBit(i);
    Reevaluate(c);
}

void DmaProcessRequests()
{
    DMA_STATE& s = State();
    if (GetCurrentVcpuNumber() != 0)
        return;
    while (s.HRQ) {
        s.HLDA = 1;
        DMA_CHIP& chip1 = s.Chip[1];
        DMA_CHIP* c = &chip1;
        i32 i = LowestReady(chip1);
        if (i < 0)
            break;
        // The cascade: controller 0's channels go first.
        if (i == 0) {
            chip1.DACK[0] = 1;
            c = &s.Chip[0];
            i = LowestReady(*c);
            if (i < 0)
                break;
        }
        Transfer(*c, (u32)i);
        s.TC = 0;
        s.HRQ = 0;
        s.HLDA = 0;
        c->DACK[i] = 0;
        if (c != &chip1) {
            DmaSetRequest(DMA_CASCADE_CHANNEL, 0);
            chip1.DACK[0] = 0;
        }
    }
    s.HLDA = 0;
}

IoPortStatus DmaPortRead(u16 port, u32, u64, void* data, void*)
{
    u8* value = (u8*)data;
    if (IsPagePort(port)) {
        *value = *PageRegister(port);
        return IOPORT_DONE;
    }
    DMA_CHIP* c;
    u32 reg;
    if (!DecodeChipPort(port, &c, &reg))
        return IOPORT_FAILED;
    return ReadRegister(*c, reg, value);
}

IoPortStatus DmaPortWrite(u16 port, u32, u64, void* data, void*)
{
    return WriteByte(port, *(const u8*)data);
}

} // namespace Mon
