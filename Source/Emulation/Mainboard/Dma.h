// ISA DMA: the two cascaded DMA controllers (channels 0-3 move bytes,
// channels 5-7 words; channel 4 is the cascade) with their page registers.
// A device model registers a pair of transfer callbacks for its channel and
// raises or drops the channel's request; a request the guest has unmasked
// is served on VCPU 0 as one whole block, moved by the device's callback,
// after which the channel reaches terminal count.
#pragma once

#include "Core/DeviceCalls.h"
#include "Emulation/Mainboard/DmaState.h"

namespace Mon {

// Device start: every channel masked, the ports claimed, the cascade used.
void DmaInit();
// The controllers as the reset line leaves them; the registered channels stay.
void DmaPowerOn();
// Channel 0-3 or 5-7; 1, or 0 for the cascade, a channel above 7 or one
// already registered.
u32 DmaRegisterChannel(u32 channel, DmaTransferFunc dmaRead, DmaTransferFunc dmaWrite);
// 1, or 0 when the channel was not registered.
u32 DmaUnregisterChannel(u32 channel);
// The device's request line of the channel (0-7).
void DmaSetRequest(u32 channel, u32 active);

IoPortStatus DmaPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus DmaPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
