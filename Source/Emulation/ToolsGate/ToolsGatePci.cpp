// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/ToolsGate/ToolsGatePci.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void ToolsGatePciOnHostCompletion() { DeviceEventNotBuilt("ToolsGatePciOnHostCompletion", 0); }

} // namespace Mon
