// Least forms: the devices come with their subsystem.
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/Acpi/PowerMan.h"

namespace Mon {

void AllDevicesInit() { PowerManInit(); }
void MboxSetValue(u32, u32) {}
void HostSpeakerOff() {}

} // namespace Mon
