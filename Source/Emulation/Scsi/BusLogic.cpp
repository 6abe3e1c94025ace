// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Scsi/BusLogic.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void BusLogicProcessCompletions() { DeviceEventNotBuilt("BusLogicProcessCompletions", 0); }

} // namespace Mon
