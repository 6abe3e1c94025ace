// The ACPI embedded controller's row: its state, its two byte ports, its
// start-up and its reset.
#pragma once

#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Acpi/EcState.h"
#include "Emulation/Mainboard/DeviceRow.h"

namespace Mon {

inline constexpr IoPortClaim EC_CLAIMS[] = {
    PortRange(EC_DATA_PORT, 1, IOPORT_SIZE_1, EmbeddedController::IoPortReadHandler,
              EmbeddedController::IoPortWriteHandler),
    PortRange(EC_COMMAND_PORT, 1, IOPORT_SIZE_1, EmbeddedController::IoPortReadHandler,
              EmbeddedController::IoPortWriteHandler),
};

// Its state-descriptor table.
constexpr u32 EC_SARE_RECORDS = 5;
extern const SareItem g_Emulate_AcpiEcState[EC_SARE_RECORDS + 2];
// The smart battery manager's, beside it in the devices' table.
constexpr u32 SMART_BATTERY_SARE_RECORDS = 2;
extern const SareItem g_Emulate_SmartBatteryState[SMART_BATTERY_SARE_RECORDS + 2];

inline constexpr DeviceDesc EC_ROW = {
    .pszName = "ec",
    .pState = &g_AcpiEcState,
    .uStateSize = sizeof(AcpiEcRecord),
    .pPorts = EC_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(EC_CLAIMS),
    .pfnInit = EcInit,
    .pfnMachineReset = EcMachineReset,
    .pSareItems = g_Emulate_AcpiEcState,
    .uSareItemCount = EC_SARE_RECORDS,
};

} // namespace Mon
