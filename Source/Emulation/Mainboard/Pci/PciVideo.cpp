// Least form: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Mainboard/Pci/PciVideo.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

void PciVideoHostEvent() { DeviceEventNotBuilt("PciVideoHostEvent", 0); }

} // namespace Mon
