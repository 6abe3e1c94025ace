// The tools gate's PCI form at 00:03.0: "tg", whose submit and cancel
// requests go to the host and whose completions come back as an interrupt,
// or "tg3", a small function the monitor answers alone.
#pragma once

#include "MonTypes.h"
#include "Core/IoPortCalls.h"

namespace Mon {

struct PCIDevice_t;

constexpr u32 TOOLS_GATE_PCI_BDF = 3u << 11;     // 00:03.0
constexpr u32 TOOLS_GATE_PCI_PORTS = 32;
constexpr char TOOLS_GATE_PCI_OWNER[] = "tg";
constexpr char TOOLGATE3_OWNER[] = "tg3";

// "tg" registers.
enum : u32 {
    TG_REG_STATUS = 0x00,      // read: pending bits (cleared); write: the mask
    TG_REG_SUBMIT = 0x08,
    TG_REG_SUBMIT_HI = 0x0C,
    TG_REG_CANCEL = 0x10,
    TG_REG_CANCEL_HI = 0x14,
};

// "tg3" registers.
enum : u32 {
    TG3_REG_STATE = 0x00,      // read: uState; write: uCmd
    TG3_REG_PENDING = 0x04,
    TG3_REG_READY = 0x08,      // read: 8 while answers wait; write: uState
    TG3_REG_MODE = 0x0C,
    TG3_REG_TABLE = 0x10,
    TG3_REG_REQUEST = 0x14,
};

// Chipset start-up: creates one of the two unless "tools.pci_tg.disable".
void ToolsGatePciStart();
void ToolsGatePciInit();
void ToolsGate3Init();
// The host completed a tools-gate request (event bit 17).
void ToolsGatePciOnHostCompletion();
void ToolsGatePciDump();
u32 ToolsGatePciAfterResume();

u32 ToolsGatePciResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled);
u32 ToolsGate3ResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled);
u32 ToolsGatePciGetBarSize(PCIDevice_t* dev, u32 bar);
IoPortStatus ToolsGatePciPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ToolsGatePciPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ToolsGate3PortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ToolsGate3PortWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
