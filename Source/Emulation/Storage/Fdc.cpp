// The floppy disk controller. The monitor keeps every register; the host's
// floppy worker owns the media and moves the data between the image and
// guest memory. Only the media state taken from the host is locked; the
// port handlers, the DMA callbacks and the completion otherwise work on the
// registers without a lock.
#include "Emulation/Storage/Fdc.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/Dma.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mbox.h"
#include "Std/Runtime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Storage/FdcRow.h"
#include "Emulation/Mainboard/CmosState.h"

// Emulates the register side of a floppy controller and passes the media work to the host through
// one shared request block. Data-port writes gather a command in g_FdcState, and its last byte
// runs it. Seek, recalibrate and read-ID go straight to the host, while reads, writes and formats
// first raise the DMA request, and the DMA callbacks then work out the sectors and post the
// request. Completion updates the registers and either opens the result phase, which the guest
// reads out byte by byte, or returns to idle. FdcInit must run before everything else, because it
// zeroes the state and sets up the interrupt source, the ports and the DMA channel.
#define MON_SOURCE_FILE "Emulation\\Storage\\Fdc"

namespace Mon {

DevIrqInfo fdcInt;
FDC_STATE g_FdcState;

namespace {


constexpr u8 CMOS_FLOPPY_TYPES = 0x10;
constexpr u8 CMOS_FLOPPY_TYPE_144M = 4;
constexpr u8 CMOS_EQUIPMENT_FLOPPY = 0x01;
constexpr u32 CMOS_EQUIPMENT_FLOPPIES_SHIFT = 6;

constexpr u32 FDC_RESET_DRIVES = 4;
constexpr u8 FDC_SIZE_CODE_512 = 2;

// Status register bits.
constexpr u8 ST0_HEAD_SHIFT = 2;
constexpr u8 ST0_SEEK_END = 0x20;
constexpr u8 ST0_ABNORMAL = 0x40;
constexpr u8 ST0_INVALID = 0x80;
// Mask over the top two bits of ST0, which hold how the command ended: 00 normal, 01 abnormal, 10
// invalid, 11 after a reset. Code that sets a new ending clears these bits first.
constexpr u8 ST0_TERMINATION = 0xC0;
constexpr u8 ST0_AFTER_RESET = 0xC0;
constexpr u8 ST0_EQUIPMENT_CHECK = 0x50;
constexpr u8 ST1_NOT_FOUND = 0x04;
constexpr u8 ST2_FAILED_WRITE = 0x02;
constexpr u8 ST3_BASE = 0x28;
constexpr u8 ST3_WRITE_PROTECTED = 0x40;
constexpr u8 ST3_TRACK0 = 0x10;

// ST1/ST2 pairs of the media errors.
constexpr u8 ST1_NO_MEDIUM = 0x25, ST2_NO_MEDIUM = 0x31;
constexpr u8 ST1_PROTECTED = 0x27, ST2_PROTECTED = 0x31;
constexpr u8 ST1_OUT_OF_RANGE = 0x85;

constexpr u32 API_FDC_DISK_CHECK_SIZE = 28;
constexpr u32 API_FDC_DISK_CHECK_WORD = 12;

FDC_STATE& Fdc() { return g_FdcState; }

#define FDC_DATA_LOCK_SITE(line) MON_LOCK_SITE_AT("&fdc->lckData", line)

// FdcInit fills in drives 0 and 1 when they are configured. The others keep zero geometry, so
// every sector number is out of range for them.
const FdcDriveParam& DriveParam(u32 drive) { return Fdc().FlpDrvParam[drive & 3]; }
u32 SelectedDrive() { return Fdc().DOR & FDC_DOR_DRIVE; }
bool MotorOn(u32 drive) { return (Fdc().DOR >> (FDC_DOR_MOTOR_SHIFT + drive)) & 1; }
// The DMA callbacks and the completion take the drive from DOR and not from the command bytes, so
// a command has to store its drive here before it starts work. drive must be 0 to 3, or it would
// spill into the other DOR bits.
void SelectDrive(u32 drive) { Fdc().DOR = (u8)((Fdc().DOR & ~FDC_DOR_DRIVE) | drive); }

u32 ReadDeviceConfigU32(u32 offset)
{
    u32 value;
    memcpy(&value, MonState.DeviceConfig.Bytes + offset, sizeof value);
    return value;
}

u8& CmosRegister(u8 index) { return g_CmosState.aRegisters[index]; }

// Returns to idle, waiting for a command byte. Clearing cCommand matters as much as clearing the
// index, since WriteData refuses a first byte while a command is recorded. The low MSR bits stay,
// so a seek's drive bit remains readable, and RQM appears only while DOR holds the controller out
// of reset.
void Ready()
{
    FDC_STATE& f = Fdc();
    f.MSR = (u8)((f.MSR & 0x0F) | ((f.DOR & FDC_DOR_NOT_RESET) ? FDC_MSR_RQM : 0));
    f.cCmdInd = 0;
    f.cCmdLen = 0;
    if (FdcRequestBlock* r = FdcRequest())
        r->cCommand = 0;
}

u8 CurrentCommand()
{
    const FdcRequestBlock* r = FdcRequest();
    return r ? r->cCommand : 0;
}

// One flag serves whichever drive is in use. Without a request block the medium counts as
// writable.
u32 HostWriteProtected()
{
    const FdcRequestBlock* r = FdcRequest();
    return r ? AtomicRead32(&r->bWriteProtected) : 0;
}

// Takes the host's media state for a drive: a change or no medium marks
// the disk as changed.
void TakeMediaState(u32 drive, const char* acquireSite, const char* releaseSite)
{
    FDC_STATE& f = Fdc();
    const FdcRequestBlock* r = FdcRequest();
    const u32 state = r ? AtomicRead32(&r->uMediaState) : FDC_MEDIA_NONE;
    SpinLockAcquire(&f.lckData, acquireSite);
    // The changed bit is only ever added here. It goes away when a seek or recalibrate completes
    // with a medium present.
    if (state == FDC_MEDIA_CHANGED || state == FDC_MEDIA_NONE)
        f.DIR[drive] |= FDC_DIR_CHANGED;
    f.bFlpDiskPresent[drive] = state != FDC_MEDIA_NONE;
    SpinLockRelease(&f.lckData, releaseSite);
}

// The host refreshes the media state before it answers.
void MediaRefresh(u32 drive)
{
    u8 request[API_FDC_DISK_CHECK_SIZE] = {};
    const u32 word = 1;
    memcpy(request + API_FDC_DISK_CHECK_WORD, &word, sizeof word);
    SendApiRequest(API_FDC_DISK_CHECK, request, sizeof request, sizeof request);
    TakeMediaState(drive, FDC_DATA_LOCK_SITE(989), FDC_DATA_LOCK_SITE(1007));
}

// Before a save, the host's request is waited for this long at most.
constexpr u32 FDC_HOST_WAIT_USEC = 1000;
// With a pause of 1000 microseconds per pass, this adds up to about ten seconds.
constexpr u32 FDC_HOST_WAIT_PASSES = 10000;

void HandOver()
{
    FdcRequestBlock* r = FdcRequest();
    if (!r)
        return;
    // The request's fields must be visible to the host before it can see the block as busy.
    // Callers therefore fill in the block first and call this last.
    StoreFence();
    r->cBusy = 1;
    SendAsyncProcessActivate3(Fdc().iAsyncIndex);
}

// ST0 for a normal ending: the drive in bits 0 and 1, the head in bit 2. Drive 1 with head 1 gives
// 0x05.
u8 DriveStatus0(u32 drive) { return (u8)(drive | (Fdc().uHead[drive] << ST0_HEAD_SHIFT)); }

// Ends a command before any DMA or host request has started. The status registers must be set
// before the result phase is entered, because that call copies them into the result bytes.
void ResultError(u32 drive, u8 st1, u8 st2)
{
    FDC_STATE& f = Fdc();
    f.ST0 = (u8)(drive | ST0_ABNORMAL | (f.uHead[drive] << ST0_HEAD_SHIFT));
    f.ST1 = st1;
    f.ST2 = st2;
    FdcEnterResultPhase();
}

// Bytes of each command, 0 for an invalid command byte.
u8 CommandLength(u8 command)
{
    switch (command) {
    case FDC_CMD_SPECIFY:
    case FDC_CMD_SEEK:
        return 3;
    case FDC_CMD_SENSE_DRIVE:
    case FDC_CMD_RECALIBRATE:
    case FDC_CMD_PERPENDICULAR:
    case FDC_CMD_READ_ID:
        return 2;
    case FDC_CMD_SENSE_INTERRUPT:
        return 1;
    case FDC_CMD_CONFIGURE:
        return 4;
    case FDC_CMD_FORMAT:
        return 6;
    case FDC_CMD_WRITE:
    case FDC_CMD_WRITE_MT:
    case FDC_CMD_READ:
    case FDC_CMD_READ_SKIP:
    case FDC_CMD_READ_MT:
    case FDC_CMD_READ_MT_SKIP:
        return 9;
    default:
        return 0;
    }
}

bool IsRead(u8 command)
{
    return command == FDC_CMD_READ || command == FDC_CMD_READ_SKIP || command == FDC_CMD_READ_MT ||
           command == FDC_CMD_READ_MT_SKIP;
}
bool IsWrite(u8 command) { return command == FDC_CMD_WRITE || command == FDC_CMD_WRITE_MT; }

// Checks a read or write command and arms the DMA channel; no data moves here. The sector count is
// not known yet, as it comes from the DMA count in the callback.
void ExecuteTransfer(u32 drive, u8 head)
{
    FDC_STATE& f = Fdc();
    const u8 cyl = f.aCmdData[2], hd = f.aCmdData[3], sec = f.aCmdData[4], size = f.aCmdData[5], eot = f.aCmdData[6];
    if (!(f.DOR & FDC_DOR_DMA)) {
        OutputToLog(0, "PANIC@101.11");
        return;
    }
    SelectDrive(drive);
    if (!MotorOn(drive)) {
        OutputToLog(0, "PANIC@101.12(%u)", drive);
        return;
    }
    // The command names the head twice, in bit 2 of its second byte and in its fourth byte, and
    // the two have to agree.
    if ((hd & 1) != head) {
        ResultError(drive, ST1_NOT_FOUND, 0);
        return;
    }
    if (!f.bFlpDiskPresent[drive]) {
        ResultError(drive, ST1_NO_MEDIUM, ST2_NO_MEDIUM);
        return;
    }
    if (size != FDC_SIZE_CODE_512) {
        OutputToLog(0, "PANIC@101.13(0x%x)", size);
        return;
    }
    // The registers take the requested address before the range check, so an out-of-range error
    // reports that address in its result bytes.
    f.uHead[drive] = hd & 1;
    f.uCyl[drive] = cyl;
    f.uSector[drive] = sec;
    f.uEot[drive] = eot;
    const FdcDriveParam& p = DriveParam(drive);
    // Sectors count from 1: sector 0 is as absent as one past the track.
    if (sec == 0 || sec > p.uSectorsPerTrack || cyl >= p.uCylinders) {
        ResultError(drive, ST1_OUT_OF_RANGE, 0);
        return;
    }
    // With 18 sectors and 2 heads, cylinder 1, head 0, sector 1 is (1 * 2 + 0) * 18 + 1 - 1 = 36.
    // Cylinder 79, head 1, sector 18 is 2879, the last of 2880.
    const u32 lba = ((u32)cyl * p.uHeads + (hd & 1)) * p.uSectorsPerTrack + sec - 1;
    if (lba >= p.uTotalSectors) {
        OutputToLog(0, "PANIC@101.14(%u)", lba);
        return;
    }
    // MSR without RQM tells the guest that no byte may pass through the data port. It is set
    // before the DMA request is raised, because the completion that follows writes MSR again.
    f.MSR = FDC_MSR_BUSY;
    DmaSetRequest(FDC_DMA_CHANNEL, 1);
}

// Unlike a write, whose protection is looked at only on completion, a format is refused up front
// on a protected disk. Here the third command byte is the size code, the fourth the sectors per
// track and the sixth the filler.
void ExecuteFormat(u32 drive, u8 head)
{
    FDC_STATE& f = Fdc();
    SelectDrive(drive);
    f.uHead[drive] = head;
    if (!MotorOn(drive)) {
        OutputToLog(0, "PANIC@101.8(%u)", drive);
        return;
    }
    if (f.aCmdData[2] != FDC_SIZE_CODE_512) {
        OutputToLog(0, "PANIC@101.9(0x%x)", f.aCmdData[2]);
        return;
    }
    const FdcDriveParam& p = DriveParam(drive);
    if (f.aCmdData[3] != p.uSectorsPerTrack || !f.bFlpDiskPresent[drive]) {
        ResultError(drive, ST1_NO_MEDIUM, ST2_NO_MEDIUM);
        return;
    }
    if (HostWriteProtected()) {
        ResultError(drive, ST1_PROTECTED, ST2_PROTECTED);
        return;
    }
    // A format covers the whole track under the head, whatever sector an
    // earlier transfer ended on.
    f.uSector[drive] = 1;
    f.uEot[drive] = (u8)p.uSectorsPerTrack;
    // A format reaches the host as FDC_OP_WRITE, just as a write does, so the filler has to travel
    // in the block beside the command code.
    if (FdcRequestBlock* r = FdcRequest())
        r->cFiller = f.aCmdData[5];
    f.MSR = FDC_MSR_BUSY;
    DmaSetRequest(FDC_DMA_CHANNEL, 1);
}

// A command leaves here in one of three ways: back to idle at once, into the result phase at once,
// or still busy until FdcProcessCompletion ends it after a host request or DMA.
void FdcExecuteCommand()
{
    FDC_STATE& f = Fdc();
    const u8 command = f.aCmdData[0];
    // The second byte holds the drive in bits 0 and 1 and the head in bit 2, so 0x05 is drive 1,
    // head 1. For a one-byte command it is left over from an earlier one, and that case does not
    // use it.
    const u32 d = f.aCmdData[1] & 3;
    const u8 h = (f.aCmdData[1] >> 2) & 1;
    // Recorded before the switch, since the result phase and the completion choose their results
    // by it and Ready clears it again.
    if (FdcRequestBlock* r = FdcRequest())
        r->cCommand = command;
    switch (command) {
    case FDC_CMD_SPECIFY:
    case FDC_CMD_PERPENDICULAR:
    case FDC_CMD_CONFIGURE:
        Ready();
        return;
    case FDC_CMD_SENSE_DRIVE:
        f.uHead[d] = h;
        f.ST3 = (u8)(d | ST3_BASE | (h << 2) | (HostWriteProtected() ? ST3_WRITE_PROTECTED : 0) |
                     (f.uCyl[d] == 0 ? ST3_TRACK0 : 0));
        FdcEnterResultPhase();
        return;
    case FDC_CMD_RECALIBRATE:
        SelectDrive(d);
        f.DOR |= (u8)(1u << (FDC_DOR_MOTOR_SHIFT + d));
        f.uCyl[d] = 0;
        // Only the drive's own bit is set, 0x02 for drive 1. RQM stays off until the completion
        // calls Ready.
        f.MSR = (u8)(1u << d);
        HandOver();
        return;
    case FDC_CMD_SENSE_INTERRUPT:
        PicLowerIrq(&fdcInt);
        if (f.cResetDrv > 0) {
            // After a reset, four of these commands in a row report drives 0 to 3: cResetDrv
            // counts 4, 3, 2, 1, which gives 0, 1, 2, 3. With all heads at 0, ST0 reads 0xC0,
            // 0xC1, 0xC2 and 0xC3.
            const u32 reported = FDC_RESET_DRIVES - f.cResetDrv;
            f.ST0 = (u8)((f.ST0 & ~(FDC_DOR_DRIVE | (1u << ST0_HEAD_SHIFT))) | (reported & 3) |
                         (f.uHead[reported] << ST0_HEAD_SHIFT));
            f.cResetDrv--;
        }
        FdcEnterResultPhase();
        return;
    case FDC_CMD_SEEK:
        SelectDrive(d);
        f.uHead[d] = h;
        f.uCyl[d] = f.aCmdData[2];
        f.MSR = (u8)(1u << d);
        HandOver();
        return;
    case FDC_CMD_READ_ID:
        SelectDrive(d);
        f.uHead[d] = h;
        // With the motor off, nothing goes to the host and no interrupt follows. The command stays
        // busy, and a reset through DOR ends it.
        if (!MotorOn(d)) {
            f.MSR = FDC_MSR_BUSY;
            return;
        }
        if (DriveParam(d).uType != FDC_TYPE_144M) {
            OutputToLog(0, "PANIC@101.7(%u)", d);
            return;
        }
        f.MSR = FDC_MSR_BUSY;
        HandOver();
        return;
    case FDC_CMD_FORMAT:
        ExecuteFormat(d, h);
        return;
    default:
        if (IsRead(command) || IsWrite(command)) {
            ExecuteTransfer(d, h);
            return;
        }
        OutputToLog(0, "PANIC@101.14(0x%x)", command);
        return;
    }
}

void WriteData(u8 value)
{
    FDC_STATE& f = Fdc();
    if (f.cCmdInd == 0) {
        const u8 current = CurrentCommand();
        if (current) {
            OutputToLog(0, "PANIC@101.4(0x%02x)", current);
            return;
        }
        f.aCmdData[0] = value;
        f.cCmdInd = 1;
        f.cCmdLen = CommandLength(value);
        f.MSR = FDC_MSR_RQM | FDC_MSR_BUSY;
        // The one-byte result is stored directly, as no command has been recorded for the result
        // phase to look up. cCmdInd stays at 1 with a length of 0, so further writes are dropped
        // until the guest reads the result and Ready resets both.
        if (f.cCmdLen == 0) {
            f.MSR = FDC_MSR_RQM | FDC_MSR_DIO | FDC_MSR_BUSY;
            f.ST0 = ST0_INVALID;
            f.aCmdResult[0] = ST0_INVALID;
            f.cCmdResInd = 0;
            f.cCmdResLen = 1;
            return;
        }
    } else {
        // Bytes after a command's last one, or after an invalid command
        // byte, have no place in the command buffer.
        if (f.cCmdInd >= f.cCmdLen)
            return;
        f.aCmdData[f.cCmdInd++] = value;
    }
    // Tested after the first byte as well, because a one-byte command such as sense interrupt is
    // already complete then.
    if (f.cCmdInd == f.cCmdLen)
        FdcExecuteCommand();
}

void WriteDor(u8 value)
{
    FDC_STATE& f = Fdc();
    // Has to be read before DOR is overwritten, or the motor's off-to-on edge could not be seen
    // below.
    const bool motor0Was = MotorOn(0);
    const u8 old = f.DOR;
    f.DOR = value;
    // Both reset branches act on a change of the bit, so rewriting DOR with the same reset bit
    // disturbs nothing. DOR already holds the new value, which is why Ready leaves RQM off on
    // entering reset and turns it on when leaving.
    if ((old & FDC_DOR_NOT_RESET) && !(value & FDC_DOR_NOT_RESET)) {
        f.cResetDrv = 0;
        f.cConfRegRate = 0;
        f.MSR = 0;
        f.ST0 = f.ST1 = f.ST2 = f.ST3 = 0;
        for (u32 d = 0; d < FDC_DRIVES; d++) {
            f.uCyl[d] = 0;
            f.uHead[d] = 0;
            f.uSector[d] = 1;
        }
        PicLowerIrq(&fdcInt);
        DmaSetRequest(FDC_DMA_CHANNEL, 0);
        Ready();
    } else if (!(old & FDC_DOR_NOT_RESET) && (value & FDC_DOR_NOT_RESET)) {
        f.ST0 = ST0_AFTER_RESET;
        f.cResetDrv = FDC_RESET_DRIVES;
        PicRaiseIrq(&fdcInt);
        Ready();
    }
    if (!motor0Was && MotorOn(0))
        MediaRefresh(0);
}

u8 ReadTape()
{
    switch (SelectedDrive()) {
    case 0:
        return MotorOn(0) ? 2 : 3;
    case 1:
        return MotorOn(1) ? 1 : 3;
    default:
        return 3;
    }
}

u8 ReadData()
{
    FDC_STATE& f = Fdc();
    if (!f.cCmdResLen) {
        f.MSR = 0;
        return f.aCmdResult[0];
    }
    f.MSR &= 0xF0;
    const u8 value = f.aCmdResult[f.cCmdResInd++];
    // Reading the last result byte is what ends the command: it drops the interrupt and lets the
    // next command byte in. A seven-byte result gets here on its seventh read.
    if (f.cCmdResInd >= f.cCmdResLen) {
        f.cCmdResLen = 0;
        PicLowerIrq(&fdcInt);
        Ready();
    }
    return value;
}

// Only bit 7, the disk-change bit, carries information; the lower seven read as ones. With the
// motor off it reads as unchanged. Reading does not clear the bit.
u8 ReadDir()
{
    const u32 d = SelectedDrive();
    if (!MotorOn(d))
        return 0x7F;
    if (d == 0)
        MediaRefresh(0);
    return Fdc().DIR[d] | 0x7F;
}

// One sector further: past the end-of-track sector, the next head of a
// multi-track command or else the next cylinder, which stops at the last.
void AdvanceSector(u32 drive, u8 command)
{
    FDC_STATE& f = Fdc();
    // Example with an end-of-track sector of 18: after sector 18 on head 0, a multi-track command
    // goes to sector 1 on head 1 of the same cylinder, and any other command to sector 1 on head 0
    // of the next cylinder.
    f.uSector[drive]++;
    if (f.uSector[drive] <= f.uEot[drive])
        return;
    f.uSector[drive] = 1;
    bool nextCylinder = true;
    if (command & FDC_CMD_MULTI_TRACK) {
        f.uHead[drive]++;
        nextCylinder = f.uHead[drive] > 1;
        if (nextCylinder)
            f.uHead[drive] = 0;
    }
    if (nextCylinder && f.uCyl[drive] < DriveParam(drive).uCylinders)
        f.uCyl[drive]++;
}

// The transfer's first sector on the medium, or false when the n sectors
// from the drive's registers do not all lie on it.
bool TransferStart(u32 drive, u32 heads, u32 n, u32* lba)
{
    const FDC_STATE& f = Fdc();
    const FdcDriveParam& p = DriveParam(drive);
    if (f.uSector[drive] == 0)
        return false;
    // Computed in 64 bits so that adding n cannot wrap. On 2880 sectors, a start at 2879 passes
    // with n = 1 and fails with n = 2. A drive without parameters has a total of 0 and always
    // fails.
    const u64 first = ((u64)f.uCyl[drive] * heads + f.uHead[drive]) * p.uSectorsPerTrack + f.uSector[drive] - 1;
    if (first + n > p.uTotalSectors || (n == 0 && first >= p.uTotalSectors))
        return false;
    *lba = (u32)first;
    return true;
}

// Ends a transfer that never goes to the host. The error is stored even when it is 0, because the
// completion reads it from the block, where an older value may remain.
void CompleteAtOnce(u32 error)
{
    if (FdcRequestBlock* r = FdcRequest())
        r->uError = error;
    FdcProcessCompletion();
}

void StartHostTransfer(FdcOperation operation, u32 drive, u32 lba, u32 address, u32 n)
{
    FdcRequestBlock* r = FdcRequest();
    if (!r)
        return;
    r->uOperation = operation;
    r->uDrive = DriveParam(drive).uDriveIndex;
    r->uByteOffset = lba * FDC_SECTOR_SIZE;
    r->uAddress = address;
    r->uByteCount = n * FDC_SECTOR_SIZE;
    HandOver();
}

// The controller as the start-up leaves it: out of reset with DMA on, no
// command, every drive at cylinder 0 with its disk-change bit set. The
// drives' parameters and media stay.
void PowerOn()
{
    FDC_STATE& f = Fdc();
    memset(f.aCmdData, 0, sizeof f.aCmdData);
    memset(f.aCmdResult, 0, sizeof f.aCmdResult);
    f.cCmdResInd = 0;
    f.cCmdResLen = 0;
    f.DOR = FDC_DOR_NOT_RESET | FDC_DOR_DMA;
    f.MSR = 0;
    f.TDR = 0;
    f.ST0 = f.ST1 = f.ST2 = f.ST3 = 0;
    f.cResetDrv = 0;
    f.cConfRegRate = 0;
    f.uiSectorCnt = 0;
    for (u32 d = 0; d < FDC_DRIVES; d++) {
        f.uCyl[d] = 0;
        f.uHead[d] = 0;
        f.uSector[d] = 1;
        f.uEot[d] = 0;
        f.DIR[d] = FDC_DIR_CHANGED;
    }
    PicLowerIrq(&fdcInt);
    DmaSetRequest(FDC_DMA_CHANNEL, 0);
    // Comes last, since it derives RQM from the DOR value set above.
    Ready();
}

// Waits for the request at the host to end and takes its event bit; false
// when the host did not end it in time.
bool WaitForHost()
{
    volatile u64* events = AsyncEventWord();
    for (u32 pass = 0; !(AtomicRead64(events) & ASYNC_EVENT_FDC); pass++) {
        if (pass == FDC_HOST_WAIT_PASSES) {
            OutputToLog(0, "The floppy's request is still at the host");
            return false;
        }
        DelayVcpuExecution(FDC_HOST_WAIT_USEC);
    }
    // Taking the bit makes the caller responsible for the completion, and keeps the same event
    // from being handled a second time.
    AtomicAnd64(events, ~ASYNC_EVENT_FDC);
    return true;
}

// A read's sectors are in guest memory once the host finished it: only then
// do the watches on those pages (translated code, paging) hear of them.
void AnnounceHostRead()
{
    const FdcRequestBlock* r = FdcRequest();
    // Both tests are needed: a seek leaves the address and operation of an earlier read in the
    // block, and those must not be announced again.
    if (r && IsRead(r->cCommand) && r->uOperation == FDC_OP_READ)
        PhyMemClearRange(r->uAddress, r->uByteCount);
}

} // namespace

// Null while the shared area is not set up. Every user in this code tests for that.
FdcRequestBlock* FdcRequest()
{
    u8* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    return area ? reinterpret_cast<FdcRequestBlock*>(area + FDC_REQUEST_OFFSET) : nullptr;
}

void FdcInit()
{
    FDC_STATE& f = Fdc();
    memset(&f, 0, sizeof f);
    SpinLockInit(&f.lckData, FDC_DATA_LOCK_SITE(78));
    f.iAsyncIndex = -1;
    f.FlpDrvParam[1].uDriveIndex = 1;
    CmosRegister(CMOS_FLOPPY_TYPES) = 0;
    f.uNumOfSupFlpDiskType = 0;

    struct DriveConfig {
        u32 uTypeOffset, uImageOffset;
        u8 cCmosType;
        const char* pszUnsupported;
    };
    static const DriveConfig DRIVES[2] = {
        {DEVCFG_FLOPPY_A_TYPE, DEVCFG_FLOPPY_A_IMAGE, CMOS_FLOPPY_TYPE_144M << 4, "PANIC@101.1"},
        {DEVCFG_FLOPPY_B_TYPE, DEVCFG_FLOPPY_B_IMAGE, CMOS_FLOPPY_TYPE_144M, "PANIC@101.2"},
    };
    for (u32 d = 0; d < 2; d++) {
        FdcDriveParam& p = f.FlpDrvParam[d];
        const u32 type = ReadDeviceConfigU32(DRIVES[d].uTypeOffset);
        p.uType = type;
        if (type == FDC_TYPE_NONE)
            continue;
        if (type != FDC_TYPE_144M)
            MON_ABORT("%s", DRIVES[d].pszUnsupported);
        // Drive A uses the high four bits and drive B the low four, so two 1.44M drives give 0x44.
        CmosRegister(CMOS_FLOPPY_TYPES) |= DRIVES[d].cCmosType;
        p.uSectorsPerTrack = 18;
        p.uCylinders = 80;
        p.uHeads = 2;
        // 80 cylinders * 2 heads * 18 sectors. It has to match the three values above, as the
        // range checks rely on both.
        p.uTotalSectors = 2880;
        f.bFlpDiskPresent[d] = ReadDeviceConfigU32(DRIVES[d].uImageOffset) != 0;
        f.uNumOfSupFlpDiskType++;
    }
    MboxSetValue(MBOX_FLOPPY_TYPES, CmosRegister(CMOS_FLOPPY_TYPES));
    // With no drive configured, no port, interrupt or DMA channel is claimed. FdcMachineReset
    // tests the same count before touching them.
    if (f.uNumOfSupFlpDiskType == 0)
        return;

    f.iAsyncIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_FLOPPY, 0);
    if (f.iAsyncIndex < 0)
        MON_ABORT("Failed to get floppy adev.");
    DevIrqInitSource(&fdcInt, FDC_IRQ, "fdc");
    DevIrqRegister(&fdcInt, DEVIRQ_EDGE);
    for (const IoPortClaim& claim : FDC_CLAIMS)
        IoPortClaimRange(FDC_OWNER, claim);

    // Must follow the setup of fdcInt, because it lowers that interrupt line.
    PowerOn();
    // The drive count less one goes in from bit 6 and bit 0 says that a floppy exists: 0x01 for
    // one drive, 0x41 for two.
    CmosRegister(CMOS_EQUIPMENT) |=
        (u8)(((f.uNumOfSupFlpDiskType - 1) << CMOS_EQUIPMENT_FLOPPIES_SHIFT) | CMOS_EQUIPMENT_FLOPPY);
    DmaRegisterChannel(FDC_DMA_CHANNEL, FdcDataReadThroughDMA, FdcDataWriteThroughDMA);
}

IoPortStatus FdcPortRead(u16 port, u32, u64, void* data, void*)
{
    u8 value = 0;
    switch (port) {
    case FDC_PORT_DOR:
        value = Fdc().DOR;
        break;
    case FDC_PORT_TAPE:
        value = ReadTape();
        break;
    case FDC_PORT_MSR:
        value = Fdc().MSR;
        break;
    case FDC_PORT_DATA:
        value = ReadData();
        break;
    case FDC_PORT_DIR:
        value = ReadDir();
        break;
    default:
        break;
    }
    *static_cast<u8*>(data) = value;
    return IOPORT_DONE;
}

IoPortStatus FdcPortWrite(u16 port, u32, u64, void* data, void*)
{
    const u8 value = *static_cast<const u8*>(data);
    switch (port) {
    case FDC_PORT_DOR:
        WriteDor(value);
        break;
    case FDC_PORT_DATA:
        WriteData(value);
        break;
    case FDC_PORT_DIR:
        // This port has two meanings: a write sets the data rate, while a read returns the
        // disk-change bit.
        Fdc().cConfRegRate = value & 3;
        break;
    case FDC_PORT_MSR:
        OutputToLog(0, "PANIC@101.3(0x%x)", value);
        break;
    default:
        OutputToLog(0, "PANIC@101.5(0x%x)", port);
        break;
    }
    return IOPORT_DONE;
}

// Named for what happens to guest memory: the DMA writes memory, so this serves a disk read.
// FdcDataReadThroughDMA is the reverse and serves writes and formats.
void FdcDataWriteThroughDMA(u32 address, u16 countMinusOne)
{
    FDC_STATE& f = Fdc();
    // Widened before adding, so a count of 0xFFFF becomes 65536 and not 0. A programmed value of
    // 511 means 512 bytes, or one sector.
    const u32 count = (u32)countMinusOne + 1;
    const u32 d = SelectedDrive();
    f.uiSectorCnt = count / FDC_SECTOR_SIZE;
    u32 lba;
    if (!TransferStart(d, DriveParam(d).uHeads, f.uiSectorCnt, &lba)) {
        CompleteAtOnce(1);
        return;
    }
    // A verify transfer moves no data to memory, so once the range is known to be good it succeeds
    // without the host.
    if (g_DmaState.Chip[0].Channel[FDC_DMA_CHANNEL].Mode.cRWFlag == DMA_TRANSFER_VERIFY) {
        CompleteAtOnce(0);
        return;
    }
    StartHostTransfer(FDC_OP_READ, d, lba, address, f.uiSectorCnt);
}

void FdcDataReadThroughDMA(u32 address, u16 countMinusOne)
{
    FDC_STATE& f = Fdc();
    const u32 count = (u32)countMinusOne + 1;
    const u32 d = SelectedDrive();
    // A format's DMA count covers only the four ID bytes per sector, 72 for 18 sectors, and
    // dividing that by the sector size would give 0. The whole track is used instead.
    f.uiSectorCnt = CurrentCommand() == FDC_CMD_FORMAT ? DriveParam(d).uSectorsPerTrack : count / FDC_SECTOR_SIZE;
    u32 lba;
    if (!TransferStart(d, 2, f.uiSectorCnt, &lba)) {
        CompleteAtOnce(1);
        return;
    }
    StartHostTransfer(FDC_OP_WRITE, d, lba, address, f.uiSectorCnt);
}

// Reached both from the host's completion and directly from CompleteAtOnce. It works from the
// command still recorded in the block, so Ready must not run before the command has been read
// here.
void FdcProcessCompletion()
{
    if (FdcRequestBlock* r = FdcRequest())
        r->cBusy = 0;
    FDC_STATE& f = Fdc();
    const u32 s = SelectedDrive();
    TakeMediaState(s, FDC_DATA_LOCK_SITE(1393), FDC_DATA_LOCK_SITE(1399));
    f.ST0 = f.ST1 = f.ST2 = 0;
    const u8 command = CurrentCommand();
    const FdcRequestBlock* r = FdcRequest();
    // A missing request block counts as a failed transfer.
    const u32 error = r ? AtomicRead32(&r->uError) : 1;
    switch (command) {
    case FDC_CMD_RECALIBRATE:
    case FDC_CMD_SEEK:
        f.ST0 = DriveStatus0(s);
        // On drive 0, head 0, a good seek ends with ST0 at 0x20. For a drive that is not 1.44M it
        // becomes 0x50 | 0x20 = 0x70.
        if (DriveParam(s).uType != FDC_TYPE_144M)
            f.ST0 = (u8)((f.ST0 & 0x0F) | ST0_EQUIPMENT_CHECK);
        SpinLockAcquire(&f.lckData, MON_LOCK_SITE("&fdc->lckData"));
        if (f.bFlpDiskPresent[s])
            f.DIR[s] &= (u8)~FDC_DIR_CHANGED;
        SpinLockRelease(&f.lckData, MON_LOCK_SITE("&fdc->lckData"));
        f.ST0 |= ST0_SEEK_END;
        Ready();
        // Drops any reset reports still pending, so the next sense interrupt returns this seek's
        // ST0 and not a reset status.
        f.cResetDrv = 0;
        PicRaiseIrq(&fdcInt);
        return;
    case FDC_CMD_READ_ID:
        f.ST0 = DriveStatus0(s);
        FdcEnterResultPhase();
        return;
    default:
        break;
    }
    const bool read = IsRead(command);
    if (!read && !IsWrite(command) && command != FDC_CMD_FORMAT) {
        FdcEnterResultPhase();
        return;
    }
    // The result address is the sector after the transfer. Two sectors from 17 with an end of
    // track of 18 and no multi-track end at sector 1 of the next cylinder. The registers advance
    // by the full count even on an error.
    for (u32 i = 0; i < f.uiSectorCnt; i++)
        AdvanceSector(s, command);
    f.ST0 = DriveStatus0(s);
    if (read) {
        if (error) {
            f.ST0 = (u8)((f.ST0 & 0x3F) | ST0_ABNORMAL);
            f.ST1 |= ST1_NOT_FOUND;
        }
    } else {
        // Protection replaces ST1 and ST2, and a host error then adds its bit, so both together
        // leave ST2 at 0x31 | 0x02 = 0x33.
        if (HostWriteProtected()) {
            f.ST0 = (u8)((f.ST0 & 0x3F) | ST0_ABNORMAL);
            f.ST1 = ST1_PROTECTED;
            f.ST2 = ST2_PROTECTED;
        }
        if (error) {
            f.ST0 = (u8)((f.ST0 & 0x3F) | ST0_ABNORMAL);
            f.ST2 |= ST2_FAILED_WRITE;
        }
    }
    DmaSetRequest(FDC_DMA_CHANNEL, 0);
    FdcEnterResultPhase();
}

// Chooses the result bytes by the recorded command and copies them, so ST0 to ST3 and the drive
// registers must be final by now. Only the seven-byte results raise the interrupt; the sense
// commands and an invalid command return before that.
void FdcEnterResultPhase()
{
    FDC_STATE& f = Fdc();
    const u32 s = SelectedDrive();
    f.cCmdResInd = 0;
    f.MSR = FDC_MSR_RQM | FDC_MSR_DIO | FDC_MSR_BUSY;
    if ((f.ST0 & ST0_TERMINATION) == ST0_INVALID) {
        f.aCmdResult[0] = f.ST0;
        f.cCmdResLen = 1;
        return;
    }
    const u8 command = CurrentCommand();
    switch (command) {
    case FDC_CMD_SENSE_DRIVE:
        f.aCmdResult[0] = f.ST3;
        f.cCmdResLen = 1;
        return;
    case FDC_CMD_SENSE_INTERRUPT:
        f.aCmdResult[0] = f.ST0;
        f.aCmdResult[1] = f.uCyl[s];
        f.cCmdResLen = 2;
        return;
    case FDC_CMD_READ_ID:
    case FDC_CMD_FORMAT:
        break;
    default:
        if (!IsRead(command) && !IsWrite(command)) {
            f.cCmdResLen = 0;
            return;
        }
        break;
    }
    const u8 result[] = {f.ST0, f.ST1, f.ST2, f.uCyl[s], f.uHead[s], f.uSector[s], FDC_SIZE_CODE_512};
    memcpy(f.aCmdResult, result, sizeof result);
    f.cCmdResLen = sizeof result;
    f.cResetDrv = 0;
    PicRaiseIrq(&fdcInt);
}

// True means that nothing is left at the host. On false the request is still outstanding and the
// registers are unchanged. As the wait consumes the event bit, the completion is run from here.
bool FdcFinishHostRequest()
{
    const FdcRequestBlock* r = FdcRequest();
    if (!r || !r->cBusy || !AsyncEventWord())
        return true;
    if (!WaitForHost())
        return false;
    FdcHostCompletion();
    return true;
}

void FdcHostCompletion()
{
    // Comes before the completion, whose interrupt tells the guest that the data is there.
    AnnounceHostRead();
    FDC_STATE& f = Fdc();
    // The request was posted before a machine reset, so only the block is freed and the registers
    // of the restarted controller stay as they are.
    if (f.bStaleRequest) {
        f.bStaleRequest = 0;
        if (FdcRequestBlock* r = FdcRequest())
            r->cBusy = 0;
        return;
    }
    FdcProcessCompletion();
}

// A request still at the host belongs to the machine before the reset: its
// completion must not reach the controller after it.
void FdcMachineReset()
{
    if (Fdc().uNumOfSupFlpDiskType == 0)
        return;
    FdcRequestBlock* r = FdcRequest();
    if (r && r->cBusy && AsyncEventWord()) {
        if (WaitForHost()) {
            // Must come before PowerOn, which clears the recorded command that this check depends
            // on.
            AnnounceHostRead();
            r->cBusy = 0;
        } else
            Fdc().bStaleRequest = 1;
    }
    PowerOn();
}

} // namespace Mon
