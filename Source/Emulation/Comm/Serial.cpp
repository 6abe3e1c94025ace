// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Comm/Serial.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void SerialProcessHostEvent(u32 port) { DeviceEventNotBuilt("SerialProcessHostEvent", port); }

} // namespace Mon
