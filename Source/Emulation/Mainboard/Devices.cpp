// Least forms: the devices come with their subsystem. The local APIC's
// start-up marks VCPU 0 started; the CMOS clock's alarm timer runs.
#include "Emulation/Mainboard/Devices.h"
#include "Core/Diag.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/Acpi/PowerMan.h"
#include "Emulation/Mainboard/Cmos.h"

namespace Mon {

void AllDevicesInit()
{
    APICInitAll();
    PowerManInit();
    CmosInit();
}
void MboxSetValue(u32, u32) {}
void HostSpeakerOff() {}

void HotPlugChangeHandler() { DeviceEventNotBuilt("HotPlugChangeHandler", 0); }
void PciVideoHostEvent() { DeviceEventNotBuilt("PciVideoHostEvent", 0); }

void DeviceEventNotBuilt(const char* handler, u32 argument)
{
    OutputToLog(0, "[%s] host event (%u) for a device not emulated yet", handler, argument);
}

} // namespace Mon
