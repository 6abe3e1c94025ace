// Pass-through of host PCI functions: the records the host shares with the
// monitor, the monitor's own record of the passed-through devices, and the
// entry points of set-up, configuration filter, resources, interrupts,
// reset, resume and the legacy VGA ports.
#pragma once

#include "MonTypes.h"
#include "Core/DeviceCalls.h"
#include "Core/HostLink/DpcState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"
#include "SpinLock.h"

namespace Mon {

struct PCIDevice_t;

// The row's name, which owns the passed-through functions' ports.
constexpr char VTD_OWNER[] = "vtd";

constexpr u32 VTD_MAX_DEVICES = 10;
constexpr u32 VTD_MAX_BARS = 6;
constexpr u32 VTD_MAX_VCPUS = 32;
constexpr u32 VTD_VGA_ROUTES = 32;
constexpr u32 VTD_CONFIG_BYTES = 256;
// Pages of all memory windows together, in records of VTD_PMI_MEMORY.
constexpr u32 VTD_MAX_WINDOW_PAGES = 0x28000;
constexpr u32 VTD_GUEST_BUS = 1;
constexpr u32 VTD_ROM_BAR = 0xFF;

// Where the host left a BAR and where the monitor installed it for the guest.
struct API_VTD_BAR {
    u32 uHostBase;
    u32 uGuestBase;                // 0: not installed
    u32 uSize;                     // bytes or ports; 0: record unused
    u32 uIsIo;
    u32 uReserved;
};
MON_CHECK_SIZE(API_VTD_BAR, 20);

// The shared entries follow each other every 440 bytes from byte 12: their
// 64-bit words are only 4-byte aligned. A typedef, not an alias
// declaration: Clang keeps the natural alignment of an alias.
typedef u64 VTdU64 __attribute__((aligned(4)));

struct API_VTD_DEVICE {
    u8 ucBus;
    u8 ucDevice;
    u8 ucFunction;
    u8 ucReserved;                 // sent along with the three above
    i32 iMsiMode;                  // -1: MSI capability hidden
    volatile i32 uIntRequest;      // host sets, monitor clears
    u32 uBarCount;
    API_VTD_BAR Bars[VTD_MAX_BARS];
    u8 HostConfig[VTD_CONFIG_BYTES];
    u32 uRomPresent;
    u32 uRomHostBase;
    u32 uRomGuestBase;
    u32 uRomSize;
    VTdU64 u64ConfigPagePhys;      // 0: port form only
    // An 8-byte aligned lock cannot live at this 4-byte aligned place: the
    // monitor keeps each device's lock in its own record (VTd.PciAccess).
    u8 PciAccess[16];
    u8 Reserved2[8];
};
MON_CHECK_SIZE(API_VTD_DEVICE, 440);
static_assert(__builtin_offsetof(API_VTD_DEVICE, HostConfig) == 136);
static_assert(__builtin_offsetof(API_VTD_DEVICE, u64ConfigPagePhys) == 408);
static_assert(__builtin_offsetof(API_VTD_DEVICE, PciAccess) == 416);

struct API_VTD {
    u8 Reserved[8];
    u32 uDevices;
    API_VTD_DEVICE Devices[VTD_MAX_DEVICES];
};
MON_CHECK_SIZE(API_VTD, 4412);

// Range types of the windows: device in bits 8-15, BAR in bits 0-7.
constexpr u32 VTD_WINDOW_TYPE = 0xD0000000;
constexpr u32 VTD_IDENTITY_TYPE = 0xFA000000;
constexpr u32 VTD_WINDOW_TYPE_BITS = 0xD0000000;

struct VTdGuestSlot {
    u32 uDevice;
    u32 uFunction;
};

struct VTdVgaRoute {
    u32 uKind;                     // 0 bridge, 1 VGA controller
    u32 uBus;
    u32 uDevice;
    u32 uFunction;
    u32 uFound;                    // bridge control byte or command word before the change
};

struct VTdState {
    DevIrqInfo Int[VTD_MAX_DEVICES];
    u32 BaseIrq[VTD_MAX_DEVICES];
    u32 IRQMask[VTD_MAX_DEVICES];
    u32 uiMemoryOffset[VTD_MAX_DEVICES][VTD_MAX_BARS];
    // The first page record of each device's ROM window: the records of
    // all devices' windows are numbered in one run.
    u32 uiRomOffset[VTD_MAX_DEVICES];
    VTdGuestSlot GuestSlot[VTD_MAX_DEVICES];
    VTdVgaRoute VgaRoute[VTD_VGA_ROUTES];
    u32 uVgaRoutes;
    u32 bRamIndexSent[VTD_MAX_DEVICES];
    u32 bPcie[VTD_MAX_DEVICES];
    u32 bIntPending[VTD_MAX_DEVICES];
    u32 bIntDisabled[VTD_MAX_DEVICES];
    PCIDevice_t* pPciDev[VTD_MAX_DEVICES];
    u32 bVideoMmio;
    u32 bIntxEoi;
    u32 bVideoDevice;
    u32 bPciMmio;
    SpinLock Check;
    SpinLock PciAccess[VTD_MAX_DEVICES];
    DpcRecord MapDpc;
    u32 uMapRequest[VTD_MAX_VCPUS];
    u8* pPciConfig;
    API_VTD* pApiVtd;
    PhyPageInfo* pPmi;
    // The host's device count as the tables hold it (at most 10).
    u32 uDevices;
};

extern VTdState VTd;

// --- set-up and the shared routines ---
u32 VTdInit();
u32 VTdUninit();
PCIDevice_t* VTdGetPciDevice(u32 index);
// The device index of a guest function, VTD_MAX_DEVICES when none.
u32 VTdIndexOf(const PCIDevice_t* dev);
u32 VTdPciRead(u32 index, u32 offset, u32 size);
void VTdPciWrite(u32 index, u32 offset, u32 value, u32 size);
u32 VTdPciReadLocked(u32 index, u32 offset, u32 size);
void VTdPciWriteLocked(u32 index, u32 offset, u32 value, u32 size);
// Another host function, through the ports, under device index's lock.
u32 VTdPciReadBdf(u32 index, u32 bus, u32 device, u32 function, u32 offset, u32 size);
void VTdPciWriteBdf(u32 index, u32 bus, u32 device, u32 function, u32 offset, u32 value, u32 size);
// One access of 1, 2 or (any other size) 4 bytes to a host port.
u32 VTdHostIn(u16 port, u32 size);
void VTdHostOut(u16 port, u32 size, u32 value);
u32 VTdFindCapability(const PCIDevice_t* dev, u8 id);
u32 VTdGetBarSize(PCIDevice_t* dev, u32 bar);
// Whether a command/status dword is one a present device gives.
inline bool VTdPlausibleCommand(u32 value) { return !(value & 0x70000) && (value & 0x100000); }
// A window's page count: below one page counts one.
inline u32 VTdPageCount(u32 bytes) { return bytes < 4096 ? 1 : bytes / 4096; }

// --- configuration space ---
void VTdReadHandler(PCIDevice_t* dev, u32 offset, u32* value, u32 size);
u32 VTdWriteHandler(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);

// --- BARs, ROM and memory windows ---
u32 _VTdRestoreResources(PCIDevice_t* dev, u32 what, u32 value);
IoPortStatus VTdIoRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus VTdIoWrite(u16 port, u32 size, u64 count, void* data, void* context);
void VTdMapMemoryDpc(u64 argument);
void VTdVgaMmmio(u32 index, u32 map);
u64 VTdMemGetPage(PhyMemRange* range, u32 page, u64 mode, u32 access);
u32 VTdMemPutPage(PhyMemRange* range, u32 page, u64* pte);

// --- interrupts, reset and resume ---
// The IOAPIC's EOI of a level-triggered input wired to irq.
void VTdIntxEoi(u32 irq);
u32 VTdReset(u32 index, u32 mode);
void VTdRestoreHostConfig(u32 index);
u32 VTdResume(u32 phase);
void* VTdGetConfPtr(u32 index, u32 size, u32 type);

// --- legacy VGA ports ---
void VTdVgaPorts(u32 on);
IoPortStatus VTdVgaPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus VTdVgaPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
u32 VTdVgaEnable(u32 index);
void VTdVgaRestore();

} // namespace Mon
