// The types of Dma.h, by value in monitor state: the prototypes stay
// in Dma.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

constexpr u32 DMA_CHANNELS = 8;
constexpr u32 DMA_CHIP_CHANNELS = 4;
constexpr u32 DMA_CASCADE_CHANNEL = 4;
constexpr u32 DMA_EXTRA_PAGE_REGISTERS = 16;

// (physical start address, count - 1 in the channel's units). The device
// moves the block itself, through PhyMemWrite and PhyMemRead: the address
// and count are the guest's and may name device pages, holes or no memory.
using DmaTransferFunc = void (*)(u32 address, u16 count);

// Mode register fields.
enum DmaModeType : u8 {
    DMA_MODE_DEMAND = 0,
    DMA_MODE_SINGLE = 1,
    DMA_MODE_BLOCK = 2,
    DMA_MODE_CASCADE = 3,
};
enum DmaTransferKind : u8 {
    DMA_TRANSFER_VERIFY = 0,
    DMA_TRANSFER_TO_MEMORY = 1,
    DMA_TRANSFER_FROM_MEMORY = 2,
};

struct DMA_CHANNEL_MODE {
    u8 cType;          // DmaModeType
    u8 cDecAddr;
    u8 cAutoInit;
    u8 cRWFlag;        // DmaTransferKind; 3 counts as from memory
};

struct DMA_CHIP_CHANNEL {
    DMA_CHANNEL_MODE Mode;
    u16 wBaseAddr;
    u16 wCurAddr;      // bytes on controller 0, words on controller 1
    u16 wBaseCnt;
    u16 wCurCnt;       // length - 1
    u8 cRegPage;       // address bits 16-23
    u32 bUsed;         // a device registered the channel
    DmaTransferFunc dmaRead;    // memory to device
    DmaTransferFunc dmaWrite;   // device to memory, and verify
};

struct DMA_CHIP {
    u32 bMask[DMA_CHIP_CHANNELS];
    u32 bSwitch;       // byte-pointer flip-flop: 1 = the high byte is next
    u8 cRegStatus;     // bits 0-3 terminal count, 4-7 request
    u8 cRegCmd;
    DMA_CHIP_CHANNEL Channel[DMA_CHIP_CHANNELS];
    u32 DRQ[DMA_CHANNELS];     // entries 0-3 used
    u32 DACK[DMA_CHANNELS];    // entries 0-3 used
};

// The two ISA DMA controllers: g_DmaState, their row's state record.
struct DMA_STATE {
    DMA_CHIP Chip[2];
    u8 cRegExtra[DMA_EXTRA_PAGE_REGISTERS];    // page ports of no channel, by port & 0xF
    u32 TC;
    u32 HRQ;
    u32 HLDA;
};
extern DMA_STATE g_DmaState;


} // namespace Mon
