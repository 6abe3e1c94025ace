// The ATAPI packet interface of optical drives: packet reception through the
// data port, the data phases in blocks of the guest's byte count, the
// hand-off of every packet to the host's disk worker (which gives the
// packets their meaning), DMA packets through the bus master, the identify
// data and the media check of GET MEDIA STATUS.
#include "Emulation/Storage/Atapi.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Emulation/Storage/Ide.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Storage\\Atapi"

namespace Mon {

namespace {

constexpr u32 PACKET_BYTES = 12;

// Interrupt reasons (bit 0 CoD, bit 1 IO).
constexpr u32 REASON_DATA_OUT = 0;
constexpr u32 REASON_DATA_IN = 2;
constexpr u32 REASON_STATUS = 3;

constexpr u8 STATUS_DATA_PHASE = IDE_STATUS_DRDY | IDE_STATUS_DRQ;
constexpr u8 ERROR_MEDIA_CHANGED = 0x08;
constexpr u8 ERROR_NO_MEDIUM = 0x02;

constexpr u32 CHECK_REQUEST_SIZE = 28;
constexpr u32 CHECK_REQUEST_CODE_OFFSET = 12;
constexpr u32 CHECK_REPLY_STATE_OFFSET = 16;

// Packets whose data goes from the guest to the drive.
constexpr u8 DATA_OUT_OPCODES[] = {0x04, 0x2A, 0x2E, 0x55, 0x5D, 0xA3, 0xAA, 0xB6, 0xBF};

bool IsDataOut(u8 opcode)
{
    for (u8 o : DATA_OUT_OPCODES)
        if (o == opcode)
            return true;
    return false;
}

bool DmaPacket(const IdeRequest* r) { return r->uFeatures & 1; }
u8* DataBuffer(const IdeRequest* r) { return reinterpret_cast<u8*>(r->uDataBuffer); }

// The request as filled in goes to the host: by programmed I/O through the
// data buffer, or on the bus master when the packet asked for DMA.
void HandOffPacket(IDE_CHANNEL* channel, IdeRequest* r)
{
    if (DmaPacket(r)) {
        IdeArmDma(channel, r);
        return;
    }
    r->uError = 1;
    IdeHandOver(r);
}

void AtapiSendPacket(IDE_CHANNEL* channel, IdeRequest* r)
{
    CheckIdeRequestBusy(r);
    r->uStatus = IDE_STATUS_BUSY;
    HandOffPacket(channel, r);
}

void AtapiStartDataOut(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uOperation = IDE_OP_WRITE;
    r->iTransferLeft = r->iBlockLeft = IdeCylinder(r);
    if (!DmaPacket(r)) {
        r->uDataOut = 1;
        r->uStatus = STATUS_DATA_PHASE;
        r->uSectorCount = REASON_DATA_OUT;
        r->uPioOffset = 0;
        GenerateIdeIrq(channel, r);
        return;
    }
    CheckIdeRequestBusy(r);
    r->uStatus = IDE_STATUS_BUSY;
    IdeArmDma(channel, r);
}

// Bytes still to go after `moved` of them.
void CountDown(IdeRequest* r, u32 moved)
{
    r->iTransferLeft = r->iTransferLeft <= 0 ? 0 : r->iTransferLeft - (i32)moved;
    if (r->iBlockLeft != 0)
        r->iBlockLeft -= (i32)moved;
}

// The next block of a transfer in the byte count register and the count.
void NextBlock(IdeRequest* r)
{
    const i32 limit = IdeCylinder(r);
    const i32 next = r->iTransferLeft < limit ? r->iTransferLeft : limit;
    IdeSetCylinder(r, (u16)next);
    r->iBlockLeft = next;
}

// The window restarts at its beginning: the host's next 512 sectors.
void WrapSectors(IdeRequest* r)
{
    const i32 step = r->iSectorsToCome < 512 ? r->iSectorsToCome : 512;
    r->iSectorsToCome -= step;
    r->iSectorsTaken += step;
}

// Elements of `size` bytes from `offset` that stay inside the data window.
u64 FitWindow(u32 offset, u32 size, u64 count)
{
    if (offset >= IDE_DATA_WINDOW)
        return 0;
    const u64 room = (IDE_DATA_WINDOW - offset) / size;
    return count < room ? count : room;
}

u32 MediaCheckRequest(const IdeRequest* r)
{
    u8 request[CHECK_REQUEST_SIZE] = {};
    const u32 index = r->uStackIndex;
    const u32 code = API_CD_DISK_CHECK;
    memcpy(request, &index, sizeof index);
    memcpy(request + CHECK_REQUEST_CODE_OFFSET, &code, sizeof code);
    SendApiRequest(API_CD_DISK_CHECK, request, sizeof request, sizeof request);
    u32 state;
    memcpy(&state, request + CHECK_REPLY_STATE_OFFSET, sizeof state);
    return state;
}

struct IdentifyWord {
    u16 uWord;
    u16 uValue;
};

constexpr IdentifyWord ATAPI_IDENTIFY_WORDS[] = {
    {0, 0x8580},   {20, 3},       {21, 0x1000},  {22, 4},       {47, 0x8030},  {48, 0x0001},  {49, 0x0B00},
    {50, 0x4000},  {51, 0x0400},  {52, 0x0400},  {53, 7},       {62, 0x101F},  {63, 0x0007},  {64, 3},
    {65, 0xB4},    {66, 0xB4},    {67, 0x12C},   {68, 0xB4},    {71, 30},      {72, 30},      {80, 30},
    {82, 0x4004},  {83, 0x4010},  {84, 0x4000},  {85, 0x4004},  {87, 0x4000},  {88, 0x0303},  {127, 1},
};

} // namespace

void AtapiBuildIdentifyData(IdeRequest* r)
{
    r->uDataOut = 0;
    r->uMediaState = 2;
    r->uMediaChangePending = 0;
    r->iMediaCountdown = 10;
    memset(r->Identify, 0, sizeof r->Identify);
    for (const IdentifyWord& w : ATAPI_IDENTIFY_WORDS)
        AtaIdentifyWord(r->Identify, w.uWord, w.uValue);
    char serial[] = "  - 314159265       ";
    serial[9] = (char)('A' + r->uStackIndex);
    AtaIdentifyString(r->Identify, 10, serial, 20);
    AtaIdentifyString(r->Identify, 23, "FWR10003", 8);
    // 36 characters; the last four bytes of the field stay zero.
    char model[] = "Virtual DVD-ROM [X]                 ";
    model[17] = (char)('0' + r->uStackIndex);
    AtaIdentifyString(r->Identify, 27, model, 36);
    AtaIdentifySeal(r->Identify);
}

void AtapiReceivePacket(u32 size, u64 count, const void* data, IDE_CHANNEL* channel, IdeRequest* r)
{
    const u32 offset = r->uPacketOffset;
    const u64 bytes = (u64)size * count;
    // A packet longer than 12 bytes ends the command with an error.
    if (offset > PACKET_BYTES || bytes > PACKET_BYTES - offset) {
        CheckIdeRequestBusy(r);
        r->uPacketOffset = 0;
        IdeAbortCommand(channel, r);
        return;
    }
    memcpy(r->Packet + offset, data, (u32)bytes);
    r->uPacketOffset = offset + (u32)bytes;
    if (r->uPacketOffset < PACKET_BYTES)
        return;
    if (IsDataOut(r->Packet[0])) {
        AtapiStartDataOut(channel, r);
        return;
    }
    r->uOperation = IDE_OP_READ;
    AtapiSendPacket(channel, r);
}

void AtapiWriteData(u32 size, u64 count, const void* data, IDE_CHANNEL* channel, IdeRequest* r)
{
    if (r->uPioOffset > IDE_DATA_WINDOW) {
        OutputToLog(0, "PANIC@100.7((%u>%u)", r->uPioOffset, IDE_DATA_WINDOW);
        r->uPioOffset = 0;
        r->uPacketOffset = 0;
    } else if (r->uPacketOffset > IDE_DATA_WINDOW) {
        OutputToLog(0, "PANIC@100.8((%u>%u)", r->uPacketOffset, IDE_DATA_WINDOW);
        r->uPacketOffset = 0;
        WrapSectors(r);
    }
    CheckIdeRequestBusy(r);
    const u32 offset = r->uPioOffset;
    // Every element stays inside the window; a longer string is cut at its
    // end.
    const u64 fits = FitWindow(offset, size, count);
    if (fits < count)
        OutputToLog(0, "PANIC@100.11((%u>%u)", (u32)(offset + size * count), IDE_DATA_WINDOW);
    const u32 moved = (u32)(fits * size);
    if (DataBuffer(r))
        memcpy(DataBuffer(r) + offset, data, moved);
    r->uPioOffset = offset + moved;
    CountDown(r, moved);
    if (r->iTransferLeft <= 0) {
        r->uSectorCount = REASON_DATA_OUT;
        r->uStatus = IDE_STATUS_READY;
        CheckIdeRequestBusy(r);
        r->uStatus = IDE_STATUS_BUSY;
        HandOffPacket(channel, r);
        r->uPacketOffset = 0;
        r->uDataOut = 0;
        return;
    }
    if (r->iBlockLeft <= 0) {
        CheckIdeRequestBusy(r);
        r->uStatus = IDE_STATUS_BUSY;
        HandOffPacket(channel, r);
        NextBlock(r);
        r->uPacketOffset = 0;
        r->uDataOut = 0;
    }
}

u64 AtapiReadData(u32 size, u64 count, void* data, IDE_CHANNEL* channel, IdeRequest* r)
{
    // Only a data-in phase has bytes for the guest: while the drive waits
    // for the packet, or after the transfer, the buffer holds stale data.
    if (!(r->uStatus & IDE_STATUS_DRQ) || (r->uSectorCount & 3) != REASON_DATA_IN)
        return 0;
    if (r->uPacketOffset >= IDE_DATA_WINDOW) {
        r->uPacketOffset = 0;
        WrapSectors(r);
    }
    if (size != 2 && size != 4) {
        OutputToLog(0, "PANIC@100.4(%u)", size);
        return 0;
    }
    const u32 offset = r->uPacketOffset;
    const u64 fits = FitWindow(offset, size, count);
    if (fits == 0)
        return 0;
    const u32 moved = (u32)(fits * size);
    if (DataBuffer(r))
        memcpy(data, DataBuffer(r) + offset, moved);
    else
        memset(data, 0xFF, moved);
    r->uPacketOffset = offset + moved;
    CountDown(r, moved);
    if (r->iTransferLeft <= 0) {
        r->uSectorCount = REASON_STATUS;
        r->uStatus = IDE_STATUS_READY;
        r->uPacketOffset = 0;
        GenerateIdeIrq(channel, r);
    } else if (r->iBlockLeft <= 0) {
        r->uSectorCount = REASON_DATA_IN;
        r->uStatus = STATUS_DATA_PHASE;
        GenerateIdeIrq(channel, r);
        NextBlock(r);
    }
    return fits;
}

void AtapiCompleteTransfer(IDE_CHANNEL* channel, IdeRequest* r)
{
    if (DmaPacket(r)) {
        u8& status = channel->pRegisters[BM_STATUS];
        status = (u8)((status & ~BM_STATUS_ACTIVE) | BM_STATUS_CAPABLE | BM_STATUS_IRQ);
    }
    r->uPacketOffset = 0;
    r->uStatus = (u8)((r->uStatus & 0x3F) | IDE_STATUS_DRDY);
    GenerateIdeIrq(channel, r);
}

void AtapiGetMediaStatus(IDE_CHANNEL* channel, IdeRequest* r)
{
    switch (AtapiCheckMedia(r)) {
    case 1:
        r->uStatus = IDE_STATUS_ERROR;
        r->uError = ERROR_MEDIA_CHANGED;
        r->uMediaState = 1;
        r->uMediaChangePending = 1;
        r->iMediaCountdown = 10;
        break;
    case 0:
        r->uStatus = IDE_STATUS_READY;
        r->uError = 0;
        if (r->iMediaCountdown > 0)
            r->iMediaCountdown--;
        else
            r->uMediaChangePending = 0;
        r->uMediaState = 0;
        break;
    case 2:
        r->uError = ERROR_NO_MEDIUM;
        r->uMediaChangePending = 0;
        if (r->iMediaCountdown > 0)
            r->iMediaCountdown--;
        r->uMediaState = 2;
        break;
    default:
        IdeAbortCommand(channel, r);
        return;
    }
    IdeCompleteCommand(channel, r);
}

u32 AtapiCheckMedia(IdeRequest* r)
{
    const u32 host = MediaCheckRequest(r);
    const u32 recorded = r->uMediaState;
    if (host == recorded)
        return host;
    return recorded == 1 ? host : 1;
}

} // namespace Mon
