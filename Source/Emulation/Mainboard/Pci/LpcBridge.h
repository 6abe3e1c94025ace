// The LPC (ISA) bridge at 00:1F.0 of both chipsets: the configuration
// registers that place and enable the power-management blocks and route the
// PCI interrupt pins, and on the 965 class the root-complex register window
// whose HPTC register places the HPET.
#pragma once

#include "MonTypes.h"
#include "Core/PhyMemTypes.h"

namespace Mon {

struct PCIDevice_t;

constexpr u32 LPC_RCRB_SIZE = 0x4000;
constexpr u32 LPC_RCRB_DWORDS = LPC_RCRB_SIZE / 4;
// The HPET configuration register of the window (offset 0x3404).
constexpr u32 LPC_RCRB_HPTC = 0x3404 / 4;

// MonState.Emulate.LPC (965 class).
struct LpcState {
    u32 RCR[LPC_RCRB_DWORDS];       // the window's registers
    u32 MSK[LPC_RCRB_DWORDS];       // their read-only bits
    u64 LpcRcrbMappedBase;          // 0: not mapped
};

void LpcBridgeInit();
void LpcBridgeInit815();
u32 LpcBridgeConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
u32 LpcBridgeConfigWrite815(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
u32 LpcBridgeResourceChanged(PCIDevice_t* dev, u32 event, u32 value);
u32 LpcRcrbAccess(u32 page, u32 offset, void* data, u32 size, u32 access, void* ownerData);
void LpcBridgeAfterResume();

} // namespace Mon
