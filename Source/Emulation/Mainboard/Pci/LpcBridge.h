// The LPC (ISA) bridge at 00:1F.0 of both chipsets: the configuration
// registers that place and enable the power-management blocks and route the
// PCI interrupt pins, and on the 965 class the root-complex register window
// whose HPTC register places the HPET.
#pragma once

#include "Emulation/Mainboard/Pci/LpcBridgeState.h"

namespace Mon {

void LpcBridgeInit();
void LpcBridgeInit815();
// A machine reset's part of the bridge: the interrupt routing.
void LpcBridgeMachineReset();
u32 LpcBridgeConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
u32 LpcBridgeConfigWrite815(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
u32 LpcBridgeResourceChanged(PCIDevice_t* dev, u32 event, u32 value);
// The root-complex window's registers, through the MMIO dispatcher.
void LpcRcrbRead(u64 address, u32 size, void* data, void* context);
void LpcRcrbWrite(u64 address, u32 size, void* data, void* context);
void LpcBridgeAfterResume();

// The root-complex registers' state-descriptor table.
struct SareItem;
constexpr u32 LPC_SARE_RECORDS = 2;
extern const SareItem g_Emulate_LPC[LPC_SARE_RECORDS + 2];

} // namespace Mon
