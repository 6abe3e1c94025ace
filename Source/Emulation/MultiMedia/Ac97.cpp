// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/MultiMedia/Ac97.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void ac97_on_host_event() { DeviceEventNotBuilt("ac97_on_host_event", 0); }

} // namespace Mon
