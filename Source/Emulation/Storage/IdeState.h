// The IDE devices' records shared with the host's disk worker, and the
// controller state of the two legacy channels and their bus master
// (g_PciIde). Shared by the ATA model, the packet interface
// and the PCI IDE function.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u32 IDE_DEVICES = 4;
constexpr u32 IDE_CHANNELS = 2;
constexpr u32 IDE_RECORD_SIZE = 0x1000;
constexpr u32 IDE_PRD_COPIES = 64;
// The part of a device's data buffer the monitor addresses.
constexpr u32 IDE_DATA_WINDOW = 0x100000;
constexpr u32 IDE_SECTOR = 512;
constexpr u32 IDE_IDENTIFY_SIZE = 512;

enum IdeDeviceType : u32 {
    IDE_TYPE_NONE = 0,
    IDE_TYPE_ATAPI = 205,
    IDE_TYPE_DISK = 478,
};

enum IdeOperation : u32 {
    IDE_OP_READ = 1,        // medium to the guest (DMA: the drive writes guest memory)
    IDE_OP_WRITE = 2,       // guest to the medium
    IDE_OP_FLUSH = 11,
    IDE_OP_COMMAND = 12,    // execute the command register's command
};

// Status and error register bits and values.
constexpr u8 IDE_STATUS_BSY = 0x80;
constexpr u8 IDE_STATUS_DRDY = 0x40;
constexpr u8 IDE_STATUS_DRQ = 0x08;
constexpr u8 IDE_STATUS_ERR = 0x01;
constexpr u8 IDE_STATUS_READY = 0x50;
constexpr u8 IDE_STATUS_DATA = 0x58;
constexpr u8 IDE_STATUS_BUSY = 0xC0;
constexpr u8 IDE_STATUS_ERROR = 0x41;
constexpr u8 IDE_ERROR_ABRT = 0x04;
constexpr u8 IDE_ERROR_IDNF = 0x10;
constexpr u8 IDE_ERROR_UNC = 0x40;
constexpr u8 IDE_DEVICE_CONTROL_NIEN = 0x02;
constexpr u8 IDE_DEVICE_CONTROL_SRST = 0x04;
constexpr u8 IDE_DEVICE_CONTROL_HOB = 0x80;
constexpr u8 IDE_DEVICE_HEAD_DEV = 0x10;
constexpr u8 IDE_DEVICE_HEAD_LBA = 0x40;

// A PRD entry as the guest writes it.
struct IdePrdEntry {
    u32 uBase;
    u16 uCount;         // 0 = 65536
    u8 _rsv6;
    u8 uFlags;          // bit 7: last entry
};
MON_CHECK_SIZE(IdePrdEntry, 8);
constexpr u8 IDE_PRD_END = 0x80;

// One device's record in ASYNC_MEMORY (record n at n * 0x1000). "M" fields
// are the monitor's, "H" the host's; the host finishes a request by setting
// bit n of the event word and never clears busy.
struct IdeRequest {
    u8 Identify[IDE_IDENTIFY_SIZE];      // 0x000 M
    u32 uPioOffset;                      // 0x200 M
    u32 uIrqPending;                     // 0x204 M
    u8 _rsv208[8];
    u8 Packet[12];                       // 0x210 M
    u8 _rsv21C[12];
    u32 uPacketOffset;                   // 0x228 M
    i32 iBlockLeft;                      // 0x22C M/H
    i32 iTransferLeft;                   // 0x230 M/H
    u32 uDataOut;                        // 0x234 M
    i32 iSectorsTaken;                   // 0x238 M/H
    i32 iSectorsToCome;                  // 0x23C M/H
    u32 uMediaState;                     // 0x240 M
    u32 uMediaChangePending;             // 0x244 M
    i32 iMediaCountdown;                 // 0x248 M
    u8 uStatus;                          // 0x24C M/H
    u8 uError;                           // 0x24D M/H
    u8 uDeviceHead;                      // 0x24E M
    u8 uDeviceControl;                   // 0x24F M
    u8 uLbaLow;                          // 0x250 M
    u8 uLbaMid;                          // 0x251 M/H with LBA high: the cylinder;
    u8 uLbaHigh;                         // 0x252 M/H for ATAPI the byte count
    u8 HobLba[3];                        // 0x253 M
    u8 _rsv256[2];
    u32 uSectorCount;                    // 0x258 M/H working count; ATAPI interrupt reason
    u8 uCountLast;                       // 0x25C M
    u8 uCountPrevious;                   // 0x25D M
    u8 uCommand;                         // 0x25E M
    u8 uFeatures;                        // 0x25F M
    u32 uMultipleCount;                  // 0x260 M
    u32 uPowerMode;                      // 0x264 M
    u32 uSoftReset;                      // 0x268 M
    u32 uCommandActive;                  // 0x26C M
    u32 uStackIndex;                     // 0x270 M
    i32 iAsyncIndex;                     // 0x274 M
    volatile u32 uBusy;                  // 0x278 M
    u32 uPrdTable;                       // 0x27C M
    u8 _rsv280[12];
    u32 uByteCount;                      // 0x28C M
    u32 uOperation;                      // 0x290 M
    u8 _rsv294[4];
    u64 uStartLba;                       // 0x298 M
    u32 uPrdCount;                       // 0x2A0 M
    u32 uPrdBytes;                       // 0x2A4 M
    IdePrdEntry Prd[IDE_PRD_COPIES];     // 0x2A8 M
    u64 uDataBuffer;                     // 0x4A8 M, the monitor's address
    SpinLock Lock;                       // 0x4B0 M
    u32 uWriteCacheCopy;                 // 0x4C0 M
    u32 uDeviceType;                     // 0x4C4 H
    u32 _rsv4C8;
    u32 uCylinders;                      // 0x4CC H
    u32 uHeads;                          // 0x4D0 H
    u32 uSectorsPerTrack;                // 0x4D4 H
    u64 uTotalSectors;                   // 0x4D8 H
    char Serial[20];                     // 0x4E0 H
    char Firmware[8];                    // 0x4F4 H
    char Model[40];                      // 0x4FC H
    u32 uWriteCache;                     // 0x524 H/M
    u32 uPhysicalSectorSize;             // 0x528 H
    u8 _rsv52C[IDE_RECORD_SIZE - 0x52C];
};
MON_CHECK_OFFSET(IdeRequest, uPioOffset, 0x200);
MON_CHECK_OFFSET(IdeRequest, Packet, 0x210);
MON_CHECK_OFFSET(IdeRequest, uPacketOffset, 0x228);
MON_CHECK_OFFSET(IdeRequest, uMediaState, 0x240);
MON_CHECK_OFFSET(IdeRequest, uStatus, 0x24C);
MON_CHECK_OFFSET(IdeRequest, uLbaLow, 0x250);
MON_CHECK_OFFSET(IdeRequest, uSectorCount, 0x258);
MON_CHECK_OFFSET(IdeRequest, uCommand, 0x25E);
MON_CHECK_OFFSET(IdeRequest, uStackIndex, 0x270);
MON_CHECK_OFFSET(IdeRequest, uBusy, 0x278);
MON_CHECK_OFFSET(IdeRequest, uByteCount, 0x28C);
MON_CHECK_OFFSET(IdeRequest, uStartLba, 0x298);
MON_CHECK_OFFSET(IdeRequest, Prd, 0x2A8);
MON_CHECK_OFFSET(IdeRequest, uDataBuffer, 0x4A8);
MON_CHECK_OFFSET(IdeRequest, Lock, 0x4B0);
MON_CHECK_OFFSET(IdeRequest, uDeviceType, 0x4C4);
MON_CHECK_OFFSET(IdeRequest, uTotalSectors, 0x4D8);
MON_CHECK_OFFSET(IdeRequest, Model, 0x4FC);
MON_CHECK_OFFSET(IdeRequest, uPhysicalSectorSize, 0x528);
MON_CHECK_SIZE(IdeRequest, IDE_RECORD_SIZE);

// LBA mid and high as one word: the cylinder, or an ATAPI byte count.
inline u16 IdeCylinder(const IdeRequest* r) { return (u16)(r->uLbaMid | r->uLbaHigh << 8); }
inline void IdeSetCylinder(IdeRequest* r, u16 value)
{
    r->uLbaMid = (u8)value;
    r->uLbaHigh = (u8)(value >> 8);
}

// The 48-bit address: LBA low, mid and high, then the three high-order bytes.
inline u64 IdeLba48(const IdeRequest* r)
{
    return (u64)r->uLbaLow | (u64)r->uLbaMid << 8 | (u64)r->uLbaHigh << 16 | (u64)r->HobLba[0] << 24 |
           (u64)r->HobLba[1] << 32 | (u64)r->HobLba[2] << 40;
}

inline void IdeSetLba48(IdeRequest* r, u64 v)
{
    r->uLbaLow = (u8)v;
    r->uLbaMid = (u8)(v >> 8);
    r->uLbaHigh = (u8)(v >> 16);
    for (u32 i = 0; i < 3; i++)
        r->HobLba[i] = (u8)(v >> (24 + 8 * i));
}

// Bus-master registers of a channel, at 8 x channel.
constexpr u32 BM_COMMAND = 0;
constexpr u32 BM_STATUS = 2;
constexpr u32 BM_PRD_TABLE = 4;
constexpr u8 BM_COMMAND_START = 0x01;
constexpr u8 BM_COMMAND_TO_MEMORY = 0x08;
constexpr u8 BM_STATUS_ACTIVE = 0x01;
constexpr u8 BM_STATUS_ERROR = 0x02;
constexpr u8 BM_STATUS_IRQ = 0x04;
constexpr u8 BM_STATUS_CAPABLE = 0x60;

constexpr u32 IDE_CHANNEL_FLAG_SECONDARY = 0x4;

struct IDE_CHANNEL {
    u32 flags;                  // bit 2: the secondary channel
    DevIrqInfo IrqInfo;
    IdeRequest* pMaster;
    IdeRequest* pSlave;
    u8* pRegisters;             // the channel's 8 bus-master bytes
};

struct PciIdeState {
    u8 Registers[16];
    u32 uiWaitingDev[IDE_CHANNELS];
    u32 IOAddress;
    IDE_CHANNEL Channel[IDE_CHANNELS];
    void (*pfnControllerReset)(IDE_CHANNEL* channel);
};

inline u32 IdeChannelNumber(const IDE_CHANNEL* c) { return (c->flags & IDE_CHANNEL_FLAG_SECONDARY) ? 1 : 0; }

// The channels' and bus master's state, the IDE rows' state record.
extern PciIdeState g_PciIde;

} // namespace Mon
