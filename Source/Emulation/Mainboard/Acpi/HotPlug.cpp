// Least form: the power events are not emulated yet; the host's event is
// only reported.
#include "Emulation/Mainboard/Acpi/HotPlug.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void HotPlugChangeHandler() { DeviceEventNotBuilt("HotPlugChangeHandler", 0); }

} // namespace Mon
