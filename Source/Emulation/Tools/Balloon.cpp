// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Tools/Balloon.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void PciBalloonOnHostEvent() { DeviceEventNotBuilt("PciBalloonOnHostEvent", 0); }

} // namespace Mon
