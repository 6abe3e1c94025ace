// Least forms: the devices come with their subsystem.
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void AllDevicesInit() {}
void MboxSetValue(u32, u32) {}
void HostSpeakerOff() {}

} // namespace Mon
