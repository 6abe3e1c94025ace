// The host program's device back ends: the workers that serve the
// monitor's devices, one row each, in start order. The driver publishes
// from the table the async-device entries through which the monitor
// activates them and the monitor devices whose events they post; the
// application starts, activates and stops them through it.
#pragma once

#include <cstdint>

#include "Core/HostLink/AppCallState.h"

namespace Host {

class Application;

enum DeviceBackEndId : uint32_t {
    BACK_END_LOG = 0,            // the log reader
    BACK_END_CLEAR_PAGES = 1,    // the guest pages the memory worker queued to clear
    BACK_END_COM1 = 2,           // COM1-COM4: the serial ends the command line chose
    BACK_END_LPT1 = 6,           // LPT1-LPT3: the printer files
    BACK_END_IDE0 = 9,           // the disk worker, IDE devices 0 to 3
    BACK_END_IDE3 = 12,
    BACK_END_SCREEN = 13,        // the VGA screen's PNG files
    BACK_END_FLOPPY = 14,        // the disk worker, floppy drive A
    BACK_END_AHCI0 = 15,         // the disk worker, AHCI ports 0 to 5
    BACK_END_AHCI5 = 20,
    BACK_END_BUSLOGIC = 21,      // the disk worker, the BusLogic adapter's mailboxes
    BACK_END_LSI0 = 22,          // the disk worker, LSI targets 0 to 7
    BACK_END_LSI7 = 29,
    BACK_END_NET0 = 30,          // the network ends of cards 0 to 15
    BACK_END_NET15 = 45,
    BACK_END_SOUND_IN = 46,      // the sound end's recording and playback
    BACK_END_SOUND_OUT = 47,
    BACK_END_USB = 48,           // the USB worker of the three controllers
    BACK_END_COUNT = 49,
};

// A back end without an entry in the async-device table.
constexpr uint16_t kNoAsyncDevice = 0xFFFF;

// A monitor device's key in the monitor-event information.
struct MonitorDeviceKey {
    uint16_t kind;
    uint16_t subKind;
    uint16_t id;
};

struct DeviceBackEnd {
    const char* name;
    // Its entry of the async-device table.
    uint16_t asyncType = kNoAsyncDevice;
    uint16_t asyncInstance = 0;
    // Its entry of the monitor-event information, when it posts events to a
    // monitor device.
    bool monitorDevice = false;
    MonitorDeviceKey monitorKey{};
    // When the VCPUs start.
    void (*start)(Application& app) = nullptr;
    // The monitor activated its async-device entry; the entry's pending bit
    // is taken after it returns.
    void (*activate)(Application& app) = nullptr;
    // When every VCPU has left the monitor, in reverse table order.
    void (*stop)(Application& app) = nullptr;
};

extern const DeviceBackEnd kDeviceBackEnds[BACK_END_COUNT];

// Fills the async-device table and the monitor-event information (its
// count and entries) from the table.
void PublishDeviceBackEnds(Mon::AsyncDevTable* table, uint8_t* monitorEventInfo);
// The monitor-device index of a back end that has a monitor device.
uint32_t MonitorDeviceIndexOf(DeviceBackEndId id);
// The back end of an async-device entry, or null.
const DeviceBackEnd* BackEndOfAsyncDevice(uint16_t type, uint16_t instance);

} // namespace Host
