// The ACPI embedded controller on ports 0x62 (data) and 0x66 (command and
// status), and the SMBus host controller in its address space at 0x20-0x47
// through which the guest reaches the smart-battery system.
#pragma once

#include "Emulation/Mainboard/Acpi/EcState.h"

namespace Mon {

void EcInit();
void EcMachineReset();
void EcQueryEvent(u8 query);
u8 SmbHcRead(u32 index);
void SmbHcWrite(u32 index, u8 value);
void SmbHcAlarm(u8 address, u16 data);
// The host changed the battery data (power event bit 2).
void EcBatteryEvent();

} // namespace Mon
