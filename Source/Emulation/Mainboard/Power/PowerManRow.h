// The power management's row: its state, the APM control and status ports
// and the APM BIOS call port. The ACPI and GPIO blocks sit where the
// chipset's base registers place them and are claimed there.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Power/ApmBios.h"
#include "Emulation/Mainboard/Power/PowerMan.h"

namespace Mon {

constexpr char POWERMAN_OWNER[] = "powerman";

inline constexpr IoPortClaim POWERMAN_CLAIMS[] = {
    PortRange(APM_CNT_PORT, APM_STS_PORT - APM_CNT_PORT + 1, IOPORT_SIZES_ALL, ApmPortRead, ApmPortWrite),
    PortRange(APM_BIOS_PORT, 1, IOPORT_SIZES_ALL, nullptr, ApmBiosCall),
};

// Its state-descriptor table.
constexpr u32 POWERMAN_SARE_RECORDS = 33;
extern const SareItem g_Emulate_PowerMan[POWERMAN_SARE_RECORDS + 2];

inline constexpr DeviceDesc POWERMAN_ROW = {
    .pszName = POWERMAN_OWNER,
    .pState = &g_PowerManState,
    .uStateSize = sizeof(PowerManState),
    .pPorts = POWERMAN_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(POWERMAN_CLAIMS),
    .pfnInit = PowerManInit,
    .pfnMachineReset = PowerManMachineReset,
    .pSareItems = g_Emulate_PowerMan,
    .uSareItemCount = POWERMAN_SARE_RECORDS,
};

} // namespace Mon
