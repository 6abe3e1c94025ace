// ISA DMA: the two cascaded DMA controllers (channels 0-3 move bytes,
// channels 5-7 words; channel 4 is the cascade) with their page registers.
// A device model registers a pair of transfer callbacks for its channel and
// raises or drops the channel's request; a request the guest has unmasked
// is served on VCPU 0 as one whole block, moved by the device's callback,
// after which the channel reaches terminal count.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPorts.h"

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

// MonState.Emulate.DmaState.
struct DMA_STATE {
    DMA_CHIP Chip[2];
    u8 cRegExtra[DMA_EXTRA_PAGE_REGISTERS];    // page ports of no channel, by port & 0xF
    u32 TC;
    u32 HRQ;
    u32 HLDA;
};

// Device start: every channel masked, the ports claimed, the cascade used.
void DmaInit();
// Channel 0-3 or 5-7; 1, or 0 for the cascade, a channel above 7 or one
// already registered.
u32 DmaRegisterChannel(u32 channel, DmaTransferFunc dmaRead, DmaTransferFunc dmaWrite);
// 1, or 0 when the channel was not registered.
u32 DmaUnregisterChannel(u32 channel);
// The device's request line of the channel (0-7).
void DmaSetRequest(u32 channel, u32 active);
// Serves the pending requests; on VCPU 0 only. Called after every port
// access, every interrupt acknowledge and every guest write into the VGA
// window.
void DmaProcessRequests();

IoPortStatus DmaPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus DmaPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
