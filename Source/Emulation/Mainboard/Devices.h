// The platform devices: their ordered start-up, the firmware mailbox and
// the host's PC speaker.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Every emulated device, in the start-up order (first start).
void AllDevicesInit();
// Firmware mailbox value `number` (below 20).
void MboxSetValue(u32 number, u32 value);
// Silences the host's speaker if the guest drove it (monitor close).
void HostSpeakerOff();

} // namespace Mon
