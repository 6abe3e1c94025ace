// The types of Pci.h, by value in monitor state: the prototypes stay
// in Pci.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

struct DevIrqInfo;
struct PCIDevice_t;
struct PCI_MSIX_TABLE;

constexpr u32 PCI_MAX_DEVICES = 32;
// Where the chipset places the memory-mapped configuration window.
constexpr u64 PCI_WINDOW_BASE = 0xFC000000;
constexpr u32 PCI_CONF_SPACE_SIZE = 0x1000;
// Bits of a BDF (and of the configuration address) that name a function.
constexpr u32 PCI_BDF_MASK = 0xFFFF00;
constexpr u32 PciBdf(u32 bus, u32 device, u32 function) { return bus << 16 | device << 11 | function << 8; }
constexpr u32 PciBusOf(u32 bdf) { return (bdf >> 16) & 0xFF; }
constexpr u32 PciDeviceOf(u32 bdf) { return (bdf >> 11) & 0x1F; }
constexpr u32 PciFunctionOf(u32 bdf) { return (bdf >> 8) & 7; }

// Configuration registers the registry interprets.
constexpr u32 PCI_VENDOR_ID = 0x00;
constexpr u32 PCI_DEVICE_ID = 0x02;
constexpr u32 PCI_COMMAND = 0x04;
constexpr u32 PCI_STATUS = 0x06;
constexpr u32 PCI_REVISION = 0x08;
constexpr u32 PCI_CLASS_CODE = 0x0B;
constexpr u32 PCI_HEADER_TYPE = 0x0E;
constexpr u32 PCI_BAR0 = 0x10;
constexpr u32 PCI_BAR_END = 0x28;
constexpr u32 PCI_SUBSYSTEM_VENDOR = 0x2C;
constexpr u32 PCI_SUBSYSTEM_ID = 0x2E;
constexpr u32 PCI_ROM_BAR = 0x30;
constexpr u32 PCI_CAP_LIST = 0x34;
constexpr u32 PCI_INTERRUPT_LINE = 0x3C;
constexpr u32 PCI_INTERRUPT_PIN = 0x3D;
constexpr u32 PCI_DEVICE_SPECIFIC = 0x40;
constexpr u32 PCI_CLASS_BRIDGE = 0x06;
constexpr u32 PCI_ROM_BAR_INDEX = 8;

constexpr u16 PCI_COMMAND_IO = 0x1;
constexpr u16 PCI_COMMAND_MEMORY = 0x2;
constexpr u16 PCI_COMMAND_MASTER = 0x4;

// ResourceChanged events.
enum PciResourceEvent : u32 {
    PCI_EVENT_IO = 0x10,
    PCI_EVENT_MEMORY = 0x11,
    PCI_EVENT_BUS_MASTER = 0x12,
    PCI_EVENT_ROM = 0x13,
};

// CapFlags.
constexpr u32 PCI_CAP_FLAG_MSI = 0x1;
constexpr u32 PCI_CAP_FLAG_MSIX = 0x2;

// GetBarSize: the register is no BAR; the written value is stored as it is.
constexpr u32 PCI_NOT_A_BAR = 0xFFFFFFFF;

// The hooks of a function; each may be null.
//  ConfigRead: after the registry read `size` bytes at offset into *value;
//    may replace it.
//  ConfigWrite: the writes the common rule leaves over; takes them whole.
//  ResourceChanged: a decode state or a BAR changed; enabled is the decode
//    state that now holds. The BARs are read from ConfSpace.
//  GetBarSize: bar 0-5 or 8; the size in bytes, 0 for none, PCI_NOT_A_BAR.
struct PciDeviceOps {
    void (*ConfigRead)(PCIDevice_t* dev, u32 offset, u32* value, u32 size);
    u32 (*ConfigWrite)(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
    u32 (*ResourceChanged)(PCIDevice_t* dev, u32 event, u32 enabled);
    u32 (*GetBarSize)(PCIDevice_t* dev, u32 bar);
    // PCI_RESUME_*: what the function restores itself after a resume.
    u32 uResumeFlags;
};

// The resume replays no I/O event for a function that claims its ports
// again itself, and no memory event for one that restores its windows.
constexpr u32 PCI_RESUME_OWN_PORTS = 0x1;
constexpr u32 PCI_RESUME_OWN_MEMORY = 0x2;

struct PciMsiCache {
    u64 address;
    u32 data;
    u16 ctrl_reg;
    u16 cap_off;               // 0: no MSI capability
};

struct PciMsixCache {
    u16 cap_off;               // 0: no MSI-X capability
    u16 ctrl_reg;
    PCI_MSIX_TABLE* table;     // null: no MSI-X
};

// One registered function. Its address never changes while the monitor runs.
struct PCIDevice_t {
    u32 Address;                       // BDF
    PciDeviceOps Ops;
    u8 ConfSpace[PCI_CONF_SPACE_SIZE]; // as the guest reads it, little-endian
    u8 ROmsk[PCI_CONF_SPACE_SIZE];     // a set bit is read-only
    u32 Bridge;                        // Self of the bridge in front, 0 for none
    u32 Self;                          // the function's tree code
    u32 CapFlags;
    PciMsiCache msi;
    PciMsixCache msix;
    DevIrqInfo* IrqInfo;               // the INTx source, or null
    u32 VectorCount;
    u32* VectorAffinity;               // per vector, its IRQ affinity table entry
    u32 VectorAffinityInline[1];
    void* DevContext;                  // the device model's own
};

// g_PciBus.
struct PciBusState {
    u32 Confadd;                       // last value written to port 0xCF8
    u32 DevicesCounter;                // records in use, from index 0
    PCIDevice_t Devices[PCI_MAX_DEVICES];
    u8 RST_CNTL;                       // port 0xCF9
    u64 NorthBase;                     // the configuration window, 0 when not mapped
    u64 SouthBase;
    u32 TreeCode;                      // last tree code handed out
    u32 uMsixSetting;                  // "devices.msix" once read: 1 off, 2 on
};
inline bool PciIsBridge(const PCIDevice_t* dev) { return dev->ConfSpace[PCI_CLASS_CODE] == PCI_CLASS_BRIDGE; }
struct PciIrqRoute {
    u32 uBus;
    u32 uDevice;
    u32 uPin;                  // 1 INTA .. 4 INTD
    u32 uPicIrq;
    u32 uApicPin;
};

// The PCI bus's state, its row's state record.
extern PciBusState g_PciBus;

} // namespace Mon
