// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Usb/Usb.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void UhcOnHostInterrupt() { DeviceEventNotBuilt("UhcOnHostInterrupt", 0); }
void EhcOnHostInterrupt() { DeviceEventNotBuilt("EhcOnHostInterrupt", 0); }
void XhcOnHostInterrupt() { DeviceEventNotBuilt("XhcOnHostInterrupt", 0); }
u32 EhcPollSchedule() { return 0; }

} // namespace Mon
