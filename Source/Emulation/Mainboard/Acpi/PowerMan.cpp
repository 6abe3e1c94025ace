// Least form: the power-management registers come with the device; the
// wake is only reported.
#include "Emulation/Mainboard/Acpi/PowerMan.h"
#include "Core/Log.h"

namespace Mon {

void PowerWakeFromSleep(u32 state) { OutputToLog(0, "[PowerMan] wake from S%u", state); }

} // namespace Mon
