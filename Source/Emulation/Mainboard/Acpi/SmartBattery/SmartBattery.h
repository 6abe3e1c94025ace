// The smart-battery system behind the embedded controller's SMBus host: the
// battery system manager at SMBus address 0x0A and one battery at 0x0B,
// whose data are the host's battery record in AcpiReq.
#pragma once

#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBatteryState.h"

namespace Mon {

void SmartBatteryInit();
// The manager's registers as the start-up left them (a machine reset).
void SmartBatteryPowerOn();
// Recomputes the system state and raises the manager's alarm.
void BatteryStateChanged();

} // namespace Mon
