// The platform devices: their ordered start-up, the firmware mailbox, the
// host's PC speaker, and the host events of the chipset's own devices.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Every emulated device, in the start-up order (first start).
void AllDevicesInit();
// Firmware mailbox value `number` (below 20).
void MboxSetValue(u32 number, u32 value);
// Silences the host's speaker if the guest drove it (monitor close).
void HostSpeakerOff();

// A CPU or memory hot-plug event (event bit 22) and the PCI video device's
// completion (bit 24).
void HotPlugChangeHandler();
void PciVideoHostEvent();

// Until a device is emulated, a host event for it is logged with its
// handler's name and argument:
// "[handler] host event (argument) for a device not emulated yet".
void DeviceEventNotBuilt(const char* handler, u32 argument);

} // namespace Mon
