// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Mainboard/ahci/Ahci.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void AhciProcessCompletions() { DeviceEventNotBuilt("AhciProcessCompletions", 0); }
void AhciProcessPortEvents() { DeviceEventNotBuilt("AhciProcessPortEvents", 0); }

} // namespace Mon
