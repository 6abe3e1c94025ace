// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Storage/Fdc.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void FdcProcessCompletion() { DeviceEventNotBuilt("FdcProcessCompletion", 0); }

} // namespace Mon
