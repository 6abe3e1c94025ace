// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Scsi/Lsi.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void LsiProcessCompletions() { DeviceEventNotBuilt("LsiProcessCompletions", 0); }

} // namespace Mon
