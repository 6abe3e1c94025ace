// The platform devices: the device table, from which the first start, the
// completions of the asynchronous event word, the reset of a VCPU and the
// monitor close reach every device; the firmware mailbox, the host's PC
// speaker, and the log line of a device not emulated yet.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/MboxState.h"
#include "Emulation/Mainboard/DeviceRow.h"

namespace Mon {

// In the fixed start-up order.
extern const DeviceDesc g_DeviceTable[];
extern const u32 g_uDeviceCount;

struct SareItem;
// The devices' part of the state image: each position a device's table
// (from its row) or the place of one not described yet, then the rebuild
// of the interrupt lines after a load.
constexpr u32 SARE_STORAGE_RECORDS = 38;
extern const SareItem g_Emulate_StorageSys[SARE_STORAGE_RECORDS + 2];
// The AHCI row's table, which the main table places beside the devices'.
constexpr u32 SARE_AHCI_RECORDS = 3;
extern const SareItem g_Emulate_Ahci[SARE_AHCI_RECORDS + 2];

// Where a device's events run in the dispatch of the event word: before
// the stop and suspend requests are served, or after them (and after the
// page migration and the working-set shrink).
enum DeviceEventPhase : u32 {
    DEVICE_EVENTS_BEFORE_SUSPEND = 0,
    DEVICE_EVENTS_AFTER_SUSPEND = 1,
};

// One row's start-up: its fixed ports claimed, then its start-up hook.
void DeviceClaimPorts(const DeviceDesc& row);
void DeviceStart(const DeviceDesc& row);
// Every emulated device, in the start-up order (first start).
void AllDevicesInit();
// A legacy-free platform asks for it (the guest tools, or a resume of a
// machine that had done it): the parallel ports, the serial ports but COM1,
// the PIT and the PIC are switched off for good.
void AllDevicesDisableLegacy();
// Set once the legacy devices were switched off.
extern u32 g_DevicesLegacyFree;
// Runs the handlers of the devices' bits set in the taken event word that
// belong to the phase, in the dispatch order; bits no device owns are left
// alone.
void DevicesDispatchEvents(u64 taken, DeviceEventPhase phase);
// Resets every device's state of the VCPU (its INIT or reset).
void DevicesVcpuReset(u32 vcpu);
// Resets every device's state of the machine, in the start-up order.
void DevicesMachineReset();
// Closes every device (monitor close).
void DevicesClose();

// Silences the host's speaker if the guest drove it (monitor close, pause,
// state save).
void HostSpeakerOff();

// The small system ports (SystemPortsRow.h): the POST code port 0x80, the
// system control port 0x92 and the coprocessor ports 0xF0, 0xF1 and
// 0xF8-0xFE.
// Port 0x80: logs the code; the first code with a zero low byte tells the
// host the firmware is ready to boot and releases the port.
// A machine reset: the POST code port is claimed again.
void SystemPortsMachineReset();
IoPortStatus PostCodeWrite(u16 port, u32 size, u64 count, void* data, void* context);
// Port 0x92: the A20 line in bit 1; bit 0 asks the host for a reset.
IoPortStatus SystemControlPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus SystemControlPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus CoprocessorPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus CoprocessorPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

// Until a device is emulated, a host event for it is logged with its
// handler's name and argument:
// "[handler] host event (argument) for a device not emulated yet".
void DeviceEventNotBuilt(const char* handler, u32 argument);

} // namespace Mon
