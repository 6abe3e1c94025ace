// The PCI IDE function 00:1F.1 and its bus-master registers (BAR 4).
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Storage/IdeState.h"

namespace Mon {

struct PCIDevice_t;

// Its row's name, which owns its ports.
constexpr char PCI_IDE_OWNER[] = "pciide";
constexpr u32 PCI_IDE_BDF = 0x1F << 11 | 1 << 8;   // 00:1F.1, PciBdf(0, 0x1F, 1)

// Chipset start-up: the channels' records and registers, then the function.
void PciIdeInit();
// The channels' pointers to their device records and bus-master bytes.
void PciIdePrepareChannels();
// Starts the waiting device's transfer unless the channel is active.
void PciIdeStartDma(u8 command, IDE_CHANNEL* channel);

IoPortStatus PciIdeBmRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PciIdeBmWrite(u16 port, u32 size, u64 count, void* data, void* context);
u32 PciIdeResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled);
u32 PciIdeGetBarSize(PCIDevice_t* dev, u32 bar);

} // namespace Mon
