// The platform devices: the device table, from which the first start, the
// completions of the asynchronous event word, the reset of a VCPU and the
// monitor close reach every device; the firmware mailbox, the host's PC
// speaker, and the log line of a device not emulated yet.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/MboxState.h"

namespace Mon {

// Bits of the asynchronous event word that devices own. The host's own
// requests in it belong to the event processing.
constexpr u64 ASYNC_EVENT_IDE = 0xF;                 // bit n: IDE device n; one completion step serves them
constexpr u64 ASYNC_EVENT_KBD_MOUSE = 0x30;
constexpr u64 ASYNC_EVENT_AC97 = 1ull << 6;
constexpr u64 ASYNC_EVENT_FDC = 1ull << 7;
constexpr u64 ASYNC_EVENT_UHCI = 1ull << 8;
constexpr u32 ASYNC_EVENT_SERIAL_SHIFT = 10;         // bits 10 to 13, serial ports 0 to 3
constexpr u32 ASYNC_EVENT_SERIAL_PORTS = 4;
constexpr u64 ASYNC_EVENT_TOOLS_GATE_PCI = 1ull << 17;
constexpr u64 ASYNC_EVENT_AHCI_COMPLETIONS = 1ull << 18;
constexpr u64 ASYNC_EVENT_BUSLOGIC = 1ull << 19;
constexpr u64 ASYNC_EVENT_HOT_PLUG = 1ull << 22;
constexpr u64 ASYNC_EVENT_EHCI = 1ull << 23;
constexpr u64 ASYNC_EVENT_PCI_VIDEO = 1ull << 24;
constexpr u64 ASYNC_EVENT_AHCI_PORTS = 1ull << 25;
constexpr u64 ASYNC_EVENT_XHCI = 1ull << 35;
constexpr u64 ASYNC_EVENT_BALLOON = 1ull << 37;
constexpr u64 ASYNC_EVENT_LSI = 1ull << 41;

constexpr u64 AsyncEventSerial(u32 port) { return 1ull << (ASYNC_EVENT_SERIAL_SHIFT + port); }

// A device's event: called once with the event word the dispatch took when
// any of its bits is set in it.
using DeviceEventHandler = void (*)(u64 taken);

struct DeviceEvent {
    u64 uBits;
    DeviceEventHandler pfnHandler;
};

struct DeviceEventList {
    const DeviceEvent* pEvents;
    u32 uCount;
};

struct SareItem;

// A row of the device table. Every hook may be absent. Ports, MMIO pages
// and PCI functions are claimed by the device's own start-up; what a later
// stage needs of every device becomes a field here, and only the table and
// its loops change.
struct DeviceDesc {
    const char* pszName;
    // At VCPU 0's first start, in table order.
    void (*pfnInit)();
    // The INIT or reset of one VCPU: the device's state of that VCPU.
    void (*pfnVcpuReset)(u32 vcpu);
    // At monitor close, in reverse table order; also when the first start
    // never ran.
    void (*pfnClose)();
    // Its bits of the asynchronous event word. The order in which the
    // dispatch serves them is the table file's, not the rows'.
    DeviceEventList Events;
    // Its state descriptors for state save and restore; none until state
    // save is built.
    const SareItem* pSareItems;
    u32 uSareItemCount;
};

// In the fixed start-up order.
extern const DeviceDesc g_DeviceTable[];
extern const u32 g_uDeviceCount;

// Where a device's events run in the dispatch of the event word: before
// the stop and suspend requests are served, or after them (and after the
// page migration and the working-set shrink).
enum DeviceEventPhase : u32 {
    DEVICE_EVENTS_BEFORE_SUSPEND = 0,
    DEVICE_EVENTS_AFTER_SUSPEND = 1,
};

// Every emulated device, in the start-up order (first start).
void AllDevicesInit();
// A legacy-free platform asks for it (the guest tools, or a resume of a
// machine that had done it): the parallel ports, the serial ports but COM1,
// the PIT and the PIC are switched off for good.
void AllDevicesDisableLegacy();
// Runs the handlers of the devices' bits set in the taken event word that
// belong to the phase, in the dispatch order; bits no device owns are left
// alone.
void DevicesDispatchEvents(u64 taken, DeviceEventPhase phase);
// Resets every device's state of the VCPU (its INIT or reset).
void DevicesVcpuReset(u32 vcpu);
// Closes every device (monitor close).
void DevicesClose();

// Silences the host's speaker if the guest drove it (monitor close, pause,
// state save).
void HostSpeakerOff();

// The small system ports: the POST code port 0x80 (start-up, first), the
// system control port 0x92 and the coprocessor ports 0xF0, 0xF1 and
// 0xF8-0xFE (start-up, after the APICs).
void PostCodeInit();
void SystemPortsInit();
// Port 0x80: logs the code; the first code with a zero low byte tells the
// host the firmware is ready to boot and releases the port.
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
