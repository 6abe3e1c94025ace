// The types of Fdc.h, by value in monitor state: the prototypes stay
// in Fdc.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u32 FDC_DRIVES = 4;
constexpr u32 FDC_COMMAND_BYTES = 10;
constexpr u32 FDC_RESULT_BYTES = 10;
constexpr u32 FDC_SECTOR_SIZE = 512;
constexpr u32 FDC_IRQ = 6;
constexpr u32 FDC_DMA_CHANNEL = 2;

// Drive types of the configuration block.
constexpr u32 FDC_TYPE_NONE = 10;
constexpr u32 FDC_TYPE_144M = 12;

// Registers.
constexpr u8 FDC_DOR_DRIVE = 0x03;
constexpr u8 FDC_DOR_NOT_RESET = 0x04;
constexpr u8 FDC_DOR_DMA = 0x08;
constexpr u32 FDC_DOR_MOTOR_SHIFT = 4;
constexpr u8 FDC_MSR_RQM = 0x80;
constexpr u8 FDC_MSR_DIO = 0x40;
constexpr u8 FDC_MSR_BUSY = 0x10;
constexpr u8 FDC_DIR_CHANGED = 0x80;

// Commands (the first command byte).
enum FdcCommand : u8 {
    FDC_CMD_SPECIFY = 0x03,
    FDC_CMD_SENSE_DRIVE = 0x04,
    FDC_CMD_RECALIBRATE = 0x07,
    FDC_CMD_SENSE_INTERRUPT = 0x08,
    FDC_CMD_SEEK = 0x0F,
    FDC_CMD_PERPENDICULAR = 0x12,
    FDC_CMD_CONFIGURE = 0x13,
    FDC_CMD_WRITE = 0x45,
    FDC_CMD_READ = 0x46,
    FDC_CMD_READ_ID = 0x4A,
    FDC_CMD_FORMAT = 0x4D,
    FDC_CMD_READ_SKIP = 0x66,
    FDC_CMD_WRITE_MT = 0xC5,
    FDC_CMD_READ_MT = 0xC6,
    FDC_CMD_READ_MT_SKIP = 0xE6,
};
constexpr u8 FDC_CMD_MULTI_TRACK = 0x80;

struct FdcDriveParam {
    u32 uDriveIndex;
    u32 uSectorsPerTrack;
    u32 uTotalSectors;
    u32 uCylinders;
    u32 uHeads;
    u32 uType;
};

// g_FdcState.
struct FDC_STATE {
    SpinLock lckData;               // the media state taken from the host
    i32 iAsyncIndex;
    u8 cResetDrv;                   // drives SENSE INTERRUPT STATUS still reports after a reset
    u8 cConfRegRate;
    u8 aCmdData[FDC_COMMAND_BYTES];
    u8 cCmdInd;
    u8 cCmdLen;
    u8 aCmdResult[FDC_RESULT_BYTES];
    u8 cCmdResInd;
    u8 cCmdResLen;                  // 0: no result phase
    u8 DOR;
    u8 MSR;
    u8 TDR;
    u8 DIR[FDC_DRIVES];
    u8 ST0, ST1, ST2, ST3;
    u32 uNumOfSupFlpDiskType;
    FdcDriveParam FlpDrvParam[FDC_DRIVES];
    u32 bFlpDiskPresent[FDC_DRIVES];
    u8 uCyl[FDC_DRIVES];
    u8 uHead[FDC_DRIVES];
    u8 uSector[FDC_DRIVES];
    u8 uEot[FDC_DRIVES];
    u32 uiSectorCnt;                // sectors of the current DMA transfer
    // The request at the host was sent before a machine reset that could
    // not wait for it: its completion is dropped. A save waits for the host
    // first, so the image never holds it set.
    u32 bStaleRequest;
};

// The request block in ASYNC_MEMORY ("M" the monitor writes, "H" the host).
constexpr u32 FDC_REQUEST_OFFSET = 0x13B78;

struct FdcRequestBlock {
    u32 uDrive;                     // M: FdcDriveParam.uDriveIndex
    u32 uByteOffset;                // M: LBA x 512
    u32 uByteCount;                 // M
    u32 uOperation;                 // M: FdcOperation
    u32 uMediaState;                // H: FdcMediaState
    u8 _rsv14[8];
    u32 uAddress;                   // M: guest-physical
    u32 bWriteProtected;            // H
    u32 uError;                     // M/H: the finished command failed
    u8 cFiller;                     // M: FORMAT TRACK's byte
    u8 cCommand;                    // M: the command executing, 0 none
    u8 cBusy;                       // M: set before each activation
};
MON_CHECK_OFFSET(FdcRequestBlock, uMediaState, 0x10);
MON_CHECK_OFFSET(FdcRequestBlock, uAddress, 0x1C);
MON_CHECK_OFFSET(FdcRequestBlock, uError, 0x24);
MON_CHECK_OFFSET(FdcRequestBlock, cCommand, 0x29);
MON_CHECK_OFFSET(FdcRequestBlock, cBusy, 0x2A);

enum FdcOperation : u32 {
    FDC_OP_READ = 1,                // the medium into guest memory
    FDC_OP_WRITE = 2,               // guest memory onto the medium
};
enum FdcMediaState : u32 {
    FDC_MEDIA_CHANGED = 1,
    FDC_MEDIA_NONE = 2,             // any other value: a medium is present
};

// The floppy controller's state, its row's state record.
extern FDC_STATE g_FdcState;

} // namespace Mon
