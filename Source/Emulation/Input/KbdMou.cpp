// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Input/KbdMou.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void KbdMouProcessHostEvent(u64 events) { DeviceEventNotBuilt("KbdMouProcessHostEvent", (u32)(events >> 4) & 3); }

} // namespace Mon
