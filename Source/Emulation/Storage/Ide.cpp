// The two legacy IDE channels: task-file registers, device selection, the
// ATA commands at the command write and at their completion, programmed-I/O
// data phases and the interrupts. The bytes of the media belong to the
// host's disk worker (IdeRequest.cpp); DMA goes through the bus master.
#include "Emulation/Storage/Ide.h"
#include "Core/Guest/GuestHacks.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/PciIde.h"
#include "Emulation/Storage/Atapi.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Storage\\Ide"

namespace Mon {

namespace {

enum IdeRegister : u32 {
    REG_DATA = 0x100,
    REG_ERROR_FEATURES = 0x101,
    REG_SECTOR_COUNT = 0x102,
    REG_LBA_LOW = 0x103,
    REG_LBA_MID = 0x104,
    REG_LBA_HIGH = 0x105,
    REG_DEVICE_HEAD = 0x106,
    REG_STATUS_COMMAND = 0x107,
    REG_CONTROL = 0x306,
};

constexpr u32 IDE_PORT_FAILED = IOPORT_FAILED;
constexpr u16 ATAPI_SIGNATURE_CYLINDER = 0xEB14;
constexpr u32 OS_FAMILY_BM_IRQ = 0x0E;
constexpr u32 PIO_MAX_SECTORS = IDE_DATA_WINDOW / IDE_SECTOR;

IDE_CHANNEL* ChannelOf(void* context)
{
    auto* channel = static_cast<IDE_CHANNEL*>(context);
    if (!channel)
        MON_ABORT("IDE Handler. Wrong context");
    return channel;
}

IdeRequest* SelectedOrAbort(IDE_CHANNEL* channel)
{
    IdeRequest* r = IdeSelected(channel);
    if (!r)
        MON_ABORT("IDE Handler. Bad PCI IDE initialization");
    return r;
}

bool Present(const IdeRequest* r) { return r->uDeviceType != IDE_TYPE_NONE; }
bool IsDisk(const IdeRequest* r) { return r->uDeviceType == IDE_TYPE_DISK; }
bool IsAtapi(const IdeRequest* r) { return r->uDeviceType == IDE_TYPE_ATAPI; }

template <class F> void ForBoth(IDE_CHANNEL* channel, F f)
{
    f(channel->pMaster);
    f(channel->pSlave);
}

u8 LowByte(const void* data)
{
    u8 v;
    memcpy(&v, data, 1);
    return v;
}

void Store(void* data, u32 size, u32 value) { memcpy(data, &value, size < 4 ? size : 4); }

void WriteSignature(IdeRequest* r)
{
    r->uSectorCount = 1;
    r->uCountLast = 1;
    r->uLbaLow = 1;
    r->HobLba[0] = 0;
    r->HobLba[1] = 0;
    IdeSetCylinder(r, IsDisk(r) ? 0 : ATAPI_SIGNATURE_CYLINDER);
}

bool Is48Bit(u8 command)
{
    switch (command) {
    case 0x24: case 0x25: case 0x29: case 0x34: case 0x35: case 0x39: case 0x42:
        return true;
    default:
        return false;
    }
}

bool LbaMode(const IdeRequest* r) { return r->uDeviceHead & IDE_DEVICE_HEAD_LBA; }

// Sectors of the command: the 16-bit count of a 48-bit command (0 is 65536),
// else the working count (0 is 256).
u32 CommandSectors(const IdeRequest* r, u8 command)
{
    if (Is48Bit(command)) {
        const u32 count = (u32)r->uCountPrevious << 8 | r->uCountLast;
        return count ? count : 65536;
    }
    const u32 count = r->uSectorCount & 0xFF;
    return count ? count : 256;
}

// The start LBA; false for a CHS address that names sector 0 of a track
// other than the very first.
bool StartLba(const IdeRequest* r, u8 command, u64* lba)
{
    if (Is48Bit(command)) {
        *lba = IdeLba48(r);
        return true;
    }
    const u32 head = r->uDeviceHead & 0x0F;
    if (LbaMode(r)) {
        *lba = (u64)head << 24 | (u64)IdeCylinder(r) << 8 | r->uLbaLow;
        return true;
    }
    if (r->uLbaLow == 0) {
        *lba = 0;
        return IdeCylinder(r) == 0 && head == 0;
    }
    *lba = ((u64)IdeCylinder(r) * r->uHeads + head) * r->uSectorsPerTrack + r->uLbaLow - 1;
    return true;
}

// The task-file address after one sector of a PIO transfer.
void IdeNextOffset(IdeRequest* r)
{
    const u8 command = r->uCommand;
    if (Is48Bit(command)) {
        IdeSetLba48(r, IdeLba48(r) + 1);
        return;
    }
    if (LbaMode(r)) {
        u32 v = ((u32)(r->uDeviceHead & 0x0F) << 24 | (u32)IdeCylinder(r) << 8 | r->uLbaLow) + 1;
        r->uLbaLow = (u8)v;
        IdeSetCylinder(r, (u16)(v >> 8));
        r->uDeviceHead = (u8)((r->uDeviceHead & 0xF0) | ((v >> 24) & 0x0F));
        return;
    }
    u32 sector = r->uLbaLow + 1u;
    if (sector <= r->uSectorsPerTrack) {
        r->uLbaLow = (u8)sector;
        return;
    }
    r->uLbaLow = 1;
    u32 head = (r->uDeviceHead & 0x0F) + 1u;
    bool nextCylinder = head > 0x0F;
    if (head >= r->uHeads) {
        head = 0;
        nextCylinder = true;
    }
    r->uDeviceHead = (u8)((r->uDeviceHead & 0xF0) | (head & 0x0F));
    if (nextCylinder && r->uCylinders && IdeCylinder(r) + 1u < r->uCylinders)
        IdeSetCylinder(r, (u16)(IdeCylinder(r) + 1));
}

u8* DataBuffer(const IdeRequest* r) { return reinterpret_cast<u8*>(r->uDataBuffer); }

bool IsPioRead(u8 c) { return c == 0x20 || c == 0x21 || c == 0x24; }
bool IsPioReadMultiple(u8 c) { return c == 0xC4 || c == 0x29; }
bool IsPioWrite(u8 c) { return c == 0x30 || c == 0x31 || c == 0x34; }
bool IsPioWriteMultiple(u8 c) { return c == 0xC5 || c == 0x39; }
bool IsDma(u8 c) { return c == 0x25 || c == 0x35 || (c >= 0xC8 && c <= 0xCB); }

u32 MultipleBytes(const IdeRequest* r)
{
    const u32 sectors = r->uMultipleCount ? r->uMultipleCount : 1;
    return sectors * IDE_SECTOR;
}

// A sector boundary of a PIO read was crossed.
void PioReadSectorDone(IDE_CHANNEL* channel, IdeRequest* r)
{
    const u8 c = r->uCommand;
    if (IsPioRead(c)) {
        r->uSectorCount--;
        IdeNextOffset(r);
        if (r->uSectorCount == 0) {
            r->uStatus = IDE_STATUS_READY;
            return;
        }
        r->uStatus = IDE_STATUS_DATA;
        IdeCompleteCommand(channel, r);
        return;
    }
    if (r->uPioOffset >= r->uSectorCount * IDE_SECTOR) {
        r->uStatus = IDE_STATUS_READY;
        return;
    }
    if (r->uPioOffset % MultipleBytes(r) == 0) {
        r->uStatus = IDE_STATUS_DATA;
        IdeCompleteCommand(channel, r);
    }
}

// The whole PIO write is in the buffer: it goes to the host.
void PioWriteToHost(IdeRequest* r)
{
    r->uSectorCount = r->uPioOffset / IDE_SECTOR;
    r->uStatus = IDE_STATUS_BUSY;
    CheckIdeRequestBusy(r);
    r->uOperation = IDE_OP_WRITE;
    r->uPrdTable = 0;
    r->uByteCount = r->uSectorCount * IDE_SECTOR;
    IdeHandOver(r);
    r->uSectorCount = 0;
}

void PioWriteSectorDone(IDE_CHANNEL* channel, IdeRequest* r)
{
    if (IsPioWrite(r->uCommand)) {
        r->uSectorCount--;
        IdeNextOffset(r);
        if (r->uSectorCount == 0) {
            PioWriteToHost(r);
            return;
        }
        r->uStatus = IDE_STATUS_DATA;
        IdeCompleteCommand(channel, r);
        return;
    }
    if (r->uPioOffset >= r->uSectorCount * IDE_SECTOR) {
        PioWriteToHost(r);
        return;
    }
    if (r->uPioOffset % MultipleBytes(r) == 0) {
        r->uStatus = IDE_STATUS_DATA;
        IdeCompleteCommand(channel, r);
    }
}

// Moves elements between the guest's string and `source` (limit bytes)
// while the device requests data; a crossed sector boundary runs `done`.
// Returns the elements moved.
template <class Done>
u64 PioMove(IdeRequest* r, u8* bytes, u32 limit, u32 size, u64 count, void* data, bool toGuest, Done done)
{
    u8* guest = static_cast<u8*>(data);
    u64 moved = 0;
    while (moved < count && (r->uStatus & IDE_STATUS_DRQ) && !(r->uStatus & IDE_STATUS_BSY)) {
        const u32 offset = r->uPioOffset;
        if (!bytes || offset > limit || size > limit - offset)
            break;
        if (toGuest)
            memcpy(guest + moved * size, bytes + offset, size);
        else
            memcpy(bytes + offset, guest + moved * size, size);
        moved++;
        r->uPioOffset = offset + size;
        if (offset / IDE_SECTOR != r->uPioOffset / IDE_SECTOR)
            done();
    }
    return moved;
}

// SET FEATURES at its completion; false aborts.
bool SetFeatures(IdeRequest* r)
{
    switch (r->uFeatures) {
    case 0x02:
        r->uWriteCache = 1;
        r->uWriteCacheCopy = 1;
        return true;
    case 0x82:
        r->uWriteCache = 0;
        r->uWriteCacheCopy = 0;
        return true;
    case 0x03: case 0x31: case 0x66: case 0xAA: case 0xCC:
        return true;
    case 0x95:
        IdeSetCylinder(r, 0x0700);
        return true;
    default:
        return false;
    }
}

// A data command the host failed: its status carries ERR.
bool HostFailed(const IdeRequest* r) { return r->uStatus & IDE_STATUS_ERR; }

void EndWithHostError(IDE_CHANNEL* channel, IdeRequest* r)
{
    if (!r->uError)
        r->uError = IDE_ERROR_ABRT;
    r->uStatus = IDE_STATUS_READY | IDE_STATUS_ERR;
    if (IsDma(r->uCommand))
        channel->pRegisters[BM_STATUS] |= BM_STATUS_ERROR;
    IdeCompleteCommand(channel, r);
}

void HostCommand(IdeRequest* r)
{
    CheckIdeRequestBusy(r);
    r->uStatus = IDE_STATUS_BSY;
    r->uOperation = IDE_OP_COMMAND;
    r->uPrdTable = 0;
    IdeHandOver(r);
}

// The command's sectors and start address into the request; false when the
// command was aborted instead.
bool PrepareTransfer(IDE_CHANNEL* channel, IdeRequest* r, u8 command, bool pio)
{
    if (Is48Bit(command) && !LbaMode(r)) {
        IdeAbortCommand(channel, r);
        return false;
    }
    const u32 sectors = CommandSectors(r, command);
    u64 lba;
    // A PIO command moves its data through the 1 MB window of the data
    // buffer; a longer one is refused.
    if ((pio && sectors > PIO_MAX_SECTORS) || !StartLba(r, command, &lba)) {
        IdeAbortCommand(channel, r);
        return false;
    }
    r->uSectorCount = sectors;
    r->uStartLba = lba;
    return true;
}

void DeviceReset(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uError = 1;
    r->uStatus &= 0xD2;
    r->uSectorCount = 1;
    r->uLbaLow = 1;
    r->uDeviceHead &= IDE_DEVICE_HEAD_DEV;
    r->HobLba[0] = 0;
    r->HobLba[1] = 0;
    IdeSetCylinder(r, IsDisk(r) ? 0 : ATAPI_SIGNATURE_CYLINDER);
    if (IsDisk(r))
        OutputToLog(0, "Warning: ATA Command 0x%X is prohibited for this device (%d)", r->uCommand,
                    (i32)r->uStackIndex);
    IdeCompleteCommand(channel, r);
}

void StartCommand(IDE_CHANNEL* channel, IdeRequest* r, u8 command)
{
    switch (command) {
    case 0x08:
        DeviceReset(channel, r);
        return;
    case 0x20: case 0x21: case 0x24: case 0x29: case 0xC4:
        r->uStatus = IDE_STATUS_BUSY;
        r->uError = 0;
        r->uPioOffset = 0;
        if (PrepareTransfer(channel, r, command, true))
            IdeSubmitRequest(IDE_OP_READ, channel, r);
        return;
    case 0x25: case 0xC8: case 0xC9: case 0x35: case 0xCA: case 0xCB:
        if (!PrepareTransfer(channel, r, command, false))
            return;
        r->uByteCount = r->uSectorCount * IDE_SECTOR;
        r->uStatus = IDE_STATUS_BUSY;
        r->uError = 0;
        IdeArmDma(channel, r);
        return;
    case 0x30: case 0x31: case 0x34: case 0x39: case 0xC5:
        r->uError = 0;
        r->uPioOffset = 0;
        if (!PrepareTransfer(channel, r, command, true))
            return;
        if (!IsDisk(r)) {
            IdeAbortCommand(channel, r);
            return;
        }
        r->uStatus = IDE_STATUS_DATA;
        return;
    case 0x40: case 0x41: case 0x42:
        if ((command == 0x42 && !LbaMode(r)) || !IsDisk(r)) {
            IdeAbortCommand(channel, r);
            return;
        }
        r->uStatus = IDE_STATUS_READY;
        IdeCompleteCommand(channel, r);
        return;
    case 0xA0:
        if (!IsAtapi(r)) {
            IdeAbortCommand(channel, r);
            return;
        }
        r->uSectorCount = 1;
        r->uStatus = IDE_STATUS_DATA;
        r->uPacketOffset = 0;
        g_PciIde.uiWaitingDev[IdeChannelNumber(channel)] = r->uStackIndex;
        return;
    case 0xA2:
        return;
    case 0xDA:
        if (IsAtapi(r))
            AtapiGetMediaStatus(channel, r);
        else
            HostCommand(r);
        return;
    case 0xE7: case 0xEA:
        CheckIdeRequestBusy(r);
        r->uOperation = IDE_OP_FLUSH;
        r->uPrdTable = 0;
        r->uStatus = (u8)((r->uStatus | IDE_STATUS_BSY) & ~IDE_STATUS_DRDY);
        IdeHandOver(r);
        return;
    default:
        HostCommand(r);
        return;
    }
}

void SetMultipleMode(IDE_CHANNEL* channel, IdeRequest* r)
{
    const u32 count = r->uSectorCount;
    const bool valid = count >= 2 && count <= 128 && (count & (count - 1)) == 0;
    if (!valid || !IsDisk(r)) {
        IdeAbortCommand(channel, r);
        return;
    }
    r->Identify[59 * 2] = (u8)count;
    r->Identify[59 * 2 + 1] = 0x01;
    AtaIdentifySeal(r->Identify);
    r->uMultipleCount = count;
    r->uStatus = IDE_STATUS_READY;
    IdeCompleteCommand(channel, r);
}

void ExecuteDiagnostic(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uStatus = IDE_STATUS_READY;
    r->uError = 0x01;
    ForBoth(channel, WriteSignature);
    if (!IsDisk(r))
        IdeAbortCommand(channel, r);
}

void ReadyAndInterrupt(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uStatus = IDE_STATUS_READY;
    IdeCompleteCommand(channel, r);
}

} // namespace

IdeRequest* IdeSelected(IDE_CHANNEL* channel)
{
    IdeRequest* master = channel->pMaster;
    if (!master)
        return nullptr;
    return (master->uDeviceHead & IDE_DEVICE_HEAD_DEV) ? channel->pSlave : master;
}

IDE_CHANNEL* IdeChannelOf(const IdeRequest* r)
{
    return &g_PciIde.Channel[(r->uStackIndex / 2) & 1];
}

void GenerateIdeIrq(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uCommandActive = 0;
    if (r->uDeviceControl & IDE_DEVICE_CONTROL_NIEN)
        return;
    r->uIrqPending = 1;
    if ((((u32)MonState.Param.iOsType >> 8) & 0xFF) == OS_FAMILY_BM_IRQ)
        channel->pRegisters[BM_STATUS] |= BM_STATUS_IRQ;
    PicRaiseIrq(&channel->IrqInfo);
}

// The bus master shows the end before the interrupt is raised: another
// VCPU may take the interrupt at once, and a driver that finds the bus
// master still active takes it for someone else's.
void IdeCompleteCommand(IDE_CHANNEL* channel, IdeRequest* r)
{
    u8& status = channel->pRegisters[BM_STATUS];
    status = (u8)((status & ~BM_STATUS_ACTIVE) | BM_STATUS_CAPABLE | BM_STATUS_IRQ);
    GenerateIdeIrq(channel, r);
}

void IdeAbortCommand(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uStatus = IDE_STATUS_ERROR;
    r->uError = IDE_ERROR_ABRT;
    r->uCommand = 0;
    r->uPioOffset = 0;
    IdeCompleteCommand(channel, r);
}

IoPortStatus IdeInPortFunc(u16 port, u32 size, u64, void* data, void* context)
{
    IDE_CHANNEL* channel = ChannelOf(context);
    IdeRequest* r = SelectedOrAbort(channel);
    const bool present = Present(r);
    const bool hob = r->uDeviceControl & IDE_DEVICE_CONTROL_HOB;
    u32 value;
    switch (port & 0xF0F) {
    case REG_ERROR_FEATURES:
        value = r->uError;
        r->uStatus &= (u8)~IDE_STATUS_ERR;
        break;
    case REG_SECTOR_COUNT:
        value = !present ? 0 : hob ? (r->uSectorCount >> 8) & 0xFF : r->uSectorCount & 0xFF;
        break;
    case REG_LBA_LOW:
        value = !present ? 0 : hob ? r->HobLba[0] : r->uLbaLow;
        break;
    case REG_LBA_MID:
        value = !present ? 0 : hob ? r->HobLba[1] : r->uLbaMid;
        break;
    case REG_LBA_HIGH:
        value = !present ? 0 : hob ? r->HobLba[2] : r->uLbaHigh;
        break;
    case REG_DEVICE_HEAD:
        value = r->uDeviceHead;
        break;
    case REG_STATUS_COMMAND:
        if (!(r->uStatus & IDE_STATUS_BSY)) {
            PicLowerIrq(&channel->IrqInfo);
            r->uIrqPending = 0;
        }
        value = present ? r->uStatus : 0;
        break;
    case REG_CONTROL:
        value = present ? r->uStatus : 0;
        break;
    default:
        OutputToLog(0, "PANIC@102.2(0x%x)", (u32)port);
        return (IoPortStatus)IDE_PORT_FAILED;
    }
    Store(data, size, value);
    return IOPORT_DONE;
}

IoPortStatus IdeOutPortFunc(u16 port, u32, u64, void* data, void* context)
{
    IDE_CHANNEL* channel = ChannelOf(context);
    IdeRequest* selected = SelectedOrAbort(channel);
    const u8 value = LowByte(data);
    const u32 reg = port & 0xF0F;
    switch (reg) {
    case REG_ERROR_FEATURES:
        ForBoth(channel, [value](IdeRequest* r) { r->uFeatures = value; });
        break;
    case REG_SECTOR_COUNT:
        ForBoth(channel, [value](IdeRequest* r) {
            r->uCountPrevious = r->uCountLast;
            r->uCountLast = value;
            r->uSectorCount = value;
        });
        break;
    case REG_LBA_LOW:
        ForBoth(channel, [value](IdeRequest* r) {
            r->HobLba[0] = r->uLbaLow;
            r->uLbaLow = value;
        });
        break;
    case REG_LBA_MID:
        ForBoth(channel, [value](IdeRequest* r) {
            r->HobLba[1] = r->uLbaMid;
            r->uLbaMid = value;
        });
        break;
    case REG_LBA_HIGH:
        ForBoth(channel, [value](IdeRequest* r) {
            r->HobLba[2] = r->uLbaHigh;
            r->uLbaHigh = value;
        });
        break;
    case REG_DEVICE_HEAD: {
        ForBoth(channel, [value](IdeRequest* r) { r->uDeviceHead = value; });
        IdeRequest* now = IdeSelected(channel);
        if (selected->uIrqPending)
            PicLowerIrq(&channel->IrqInfo);
        if (now->uIrqPending && !(now->uDeviceControl & IDE_DEVICE_CONTROL_NIEN))
            PicRaiseIrq(&channel->IrqInfo);
        break;
    }
    case REG_CONTROL: {
        const bool oldReset = selected->uDeviceControl & IDE_DEVICE_CONTROL_SRST;
        ForBoth(channel, [value](IdeRequest* r) { r->uDeviceControl = value; });
        if (value & IDE_DEVICE_CONTROL_NIEN) {
            PicLowerIrq(&channel->IrqInfo);
            selected->uIrqPending = 0;
        }
        IdeRequest* master = channel->pMaster;
        if (!oldReset && (value & IDE_DEVICE_CONTROL_SRST)) {
            master->uSoftReset = 1;
            if (!g_PciIde.pfnControllerReset)
                MON_ABORT("PCI IDE controller routine is not set");
            g_PciIde.pfnControllerReset(channel);
        } else if (master->uSoftReset && !(value & IDE_DEVICE_CONTROL_SRST)) {
            master->uSoftReset = 0;
            ForBoth(channel, [](IdeRequest* r) {
                r->uCommandActive = 0;
                WriteSignature(r);
                r->uDeviceHead &= 0xF0;
                r->uStatus = Present(r) ? IDE_STATUS_READY : 0;
                if (IsAtapi(r)) {
                    r->uPacketOffset = 0;
                    r->uDataOut = 0;
                }
            });
        }
        return IOPORT_DONE;
    }
    default:
        OutputToLog(0, "PANIC@102.9(0x%x, 0x%02x)", (u32)port, (u32)value);
        return IOPORT_DONE;
    }
    IdeSelected(channel)->uDeviceControl &= (u8)~IDE_DEVICE_CONTROL_HOB;
    return IOPORT_DONE;
}

IoPortStatus IdeCommandHandler(u16, u32, u64, void* data, void* context)
{
    IDE_CHANNEL* channel = ChannelOf(context);
    IdeRequest* r = SelectedOrAbort(channel);
    const u8 command = LowByte(data);
    if (command != 0x90 && !Present(r))
        return IOPORT_DONE;
    r->uCommandActive = 1;
    r->uCommand = command;
    PicLowerIrq(&channel->IrqInfo);
    r->uIrqPending = 0;
    StartCommand(channel, r, command);
    return IOPORT_DONE;
}

IoPortStatus IdeInPortData(u16, u32 size, u64 count, void* data, void* context)
{
    IDE_CHANNEL* channel = ChannelOf(context);
    IdeRequest* r = SelectedOrAbort(channel);
    const u8 c = r->uCommand;
    u64 moved;
    if (IsPioRead(c) || IsPioReadMultiple(c)) {
        if (r->uBusy)
            CheckIdeRequestBusy(r);
        moved = PioMove(r, DataBuffer(r), IDE_DATA_WINDOW, size, count, data, true,
                        [channel, r] { PioReadSectorDone(channel, r); });
    } else if (c == 0xEC || c == 0xA1) {
        if (c == 0xEC && r->uPioOffset == 0)
            IdeBuildIdentifyData(r);
        moved = PioMove(r, r->Identify, IDE_IDENTIFY_SIZE, size, count, data, true,
                        [r] { r->uStatus = IDE_STATUS_READY; });
    } else if (c == 0xA0) {
        moved = AtapiReadData(size, count, data, channel, r);
    } else if (c == 0xF0) {
        moved = 0;
    } else {
        // All ones and one line: a guest polling the port must not add the
        // port table's failure report and instruction dump to every read.
        OutputToLog(0, "PANIC@102.1(0x%x)", (u32)c);
        moved = 0;
    }
    if (moved < count)
        memset(static_cast<u8*>(data) + moved * size, 0xFF, (count - moved) * size);
    return IOPORT_DONE;
}

IoPortStatus IdeOutPortData(u16, u32 size, u64 count, void* data, void* context)
{
    IDE_CHANNEL* channel = ChannelOf(context);
    IdeRequest* r = SelectedOrAbort(channel);
    const u8 c = r->uCommand;
    if (IsPioWrite(c) || IsPioWriteMultiple(c)) {
        if (r->uBusy)
            CheckIdeRequestBusy(r);
        PioMove(r, DataBuffer(r), IDE_DATA_WINDOW, size, count, data, false,
                [channel, r] { PioWriteSectorDone(channel, r); });
    } else if (c == 0xA0) {
        if (r->uDataOut)
            AtapiWriteData(size, count, data, channel, r);
        else
            AtapiReceivePacket(size, count, data, channel, r);
    } else {
        OutputToLog(0, "PANIC@102.8(0x%02x)", (u32)c);
    }
    return IOPORT_DONE;
}

void IdeControllerReset(IDE_CHANNEL* channel)
{
    u64 tsc;
    OutputToLog(0, "[IDE%d] controller reset: st:%llu gt:%llu", (i32)IdeChannelNumber(channel),
                GetSystemTime(&tsc) / 1000, VirtTimeAdvance() / 1000);
    ForBoth(channel, [](IdeRequest* r) {
        if (Present(r))
            CheckIdeRequestBusy(r);
        r->uBusy = 0;
        r->uMultipleCount = 128;
        r->uStatus = 0xD0;
        r->uError = 0x01;
        r->uCommand = 0;
        r->uDeviceHead = 0;
        r->uPioOffset = 0;
        if (IsAtapi(r)) {
            r->uPacketOffset = 0;
            r->uDataOut = 0;
        } else {
            r->Identify[59 * 2] = 0x80;
            r->Identify[59 * 2 + 1] = 0x01;
            AtaIdentifySeal(r->Identify);
        }
    });
}

void IdeCommandCompletion(IDE_CHANNEL* channel, IdeRequest* r)
{
    // The kernel-stack watch page stays mapped for a number of disk requests.
    GuestHacksControlStackTick();
    const u8 c = r->uCommand;
    switch (c) {
    case 0x00:
        r->uStatus = (u8)((r->uStatus & 0x17) | IDE_STATUS_ERROR);
        r->uError = IDE_ERROR_ABRT;
        IdeCompleteCommand(channel, r);
        return;
    case 0x10:
        IdeSetCylinder(r, 0);
        r->HobLba[0] = 0;
        r->HobLba[1] = 0;
        r->uStatus = IDE_STATUS_READY;
        r->uError = 0;
        if (IsDisk(r))
            IdeCompleteCommand(channel, r);
        else
            IdeAbortCommand(channel, r);
        return;
    case 0x20: case 0x21: case 0x24: case 0x29: case 0xC4:
        if (HostFailed(r)) {
            EndWithHostError(channel, r);
            return;
        }
        r->uStatus = IDE_STATUS_DATA;
        IdeCompleteCommand(channel, r);
        return;
    case 0x25: case 0x30: case 0x31: case 0x34: case 0x35: case 0x39: case 0xC5:
    case 0xC8: case 0xC9: case 0xCA: case 0xCB: case 0xE7: case 0xEA:
        if (HostFailed(r)) {
            EndWithHostError(channel, r);
            return;
        }
        ReadyAndInterrupt(channel, r);
        return;
    case 0x70:
        r->uError = 0;
        ReadyAndInterrupt(channel, r);
        return;
    case 0x90:
        ExecuteDiagnostic(channel, r);
        return;
    case 0x91: case 0xE6:
        ReadyAndInterrupt(channel, r);
        return;
    case 0xA1:
        if (!IsAtapi(r)) {
            IdeAbortCommand(channel, r);
            return;
        }
        r->uPioOffset = 0;
        r->uStatus = IDE_STATUS_DATA;
        r->uError = 0;
        IdeCompleteCommand(channel, r);
        return;
    case 0xC6:
        SetMultipleMode(channel, r);
        return;
    case 0xDA:
        if (!IsAtapi(r))
            IdeAbortCommand(channel, r);
        return;
    case 0xE0: case 0xE2:
        r->uPowerMode = 0;
        ReadyAndInterrupt(channel, r);
        return;
    case 0xE1: case 0xE3:
        r->uPowerMode = 0x80;
        ReadyAndInterrupt(channel, r);
        return;
    case 0xE5:
        r->uSectorCount = 0xFF;
        ReadyAndInterrupt(channel, r);
        return;
    case 0xEC:
        r->uSectorCount = 1;
        r->uLbaLow = 1;
        r->HobLba[0] = 0;
        r->HobLba[1] = 0;
        if (!IsDisk(r)) {
            IdeSetCylinder(r, ATAPI_SIGNATURE_CYLINDER);
            IdeAbortCommand(channel, r);
            return;
        }
        IdeSetCylinder(r, 0);
        r->uPioOffset = 0;
        r->uStatus = IDE_STATUS_DATA;
        r->uError = 0;
        IdeCompleteCommand(channel, r);
        return;
    case 0xEF:
        if (SetFeatures(r))
            ReadyAndInterrupt(channel, r);
        else
            IdeAbortCommand(channel, r);
        return;
    case 0xF0:
        r->uStatus = IDE_STATUS_DATA;
        r->uError = 0;
        IdeCompleteCommand(channel, r);
        return;
    default:
        if (LogLevelOn(2))
            OutputToLog(2, "[IdeCommandCompletion] Device %u Invalid IDE command 0x%x [NOT FATAL]", r->uStackIndex,
                        (u32)c);
        IdeAbortCommand(channel, r);
        return;
    }
}

u8* IdeTransferBytes(const IdeRequest* r, u32* size)
{
    *size = 0;
    if (!DataBuffer(r) || !(r->uStatus & IDE_STATUS_DRQ) || (r->uStatus & IDE_STATUS_BSY))
        return nullptr;
    const u8 c = r->uCommand;
    u32 from = 0, to = 0;
    if (IsPioRead(c) || IsPioReadMultiple(c)) {
        from = r->uPioOffset;
        to = r->uByteCount;
    } else if (IsPioWrite(c) || IsPioWriteMultiple(c) || (c == 0xA0 && r->uDataOut)) {
        to = r->uPioOffset;
    } else if (c == 0xA0) {
        from = r->uPacketOffset;
        to = r->iTransferLeft > 0 ? from + (u32)r->iTransferLeft : from;
    }
    to = to < IDE_DATA_WINDOW ? to : IDE_DATA_WINDOW;
    if (from >= to)
        return nullptr;
    *size = to - from;
    return DataBuffer(r) + from;
}

u32 IdeInt13DevicePresent(u32 index, u16* out, u32 type)
{
    const u32 present = g_PciIde.Channel[0].pMaster ? IdePresentMask() : 0;
    if (index < IDE_DEVICES && (present >> index & 1)) {
        const IDE_CHANNEL& channel = g_PciIde.Channel[index / 2];
        const IdeRequest* r = (index & 1) ? channel.pSlave : channel.pMaster;
        if (r && r->uDeviceType == type) {
            *out = 1;
            return 1;
        }
    }
    *out = 0;
    return 0;
}

} // namespace Mon
