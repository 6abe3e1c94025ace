// The pass-through row: the host's functions started and closed, and the
// two state tables of the passed-through devices.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/VTd/VTd.h"

namespace Mon {

// Among the devices: the interrupt sources and the window places. The
// configuration spaces are in the main table (g_Vtd_Sys, Devices.h).
constexpr u32 VTD_SARE_RECORDS = 5;
extern const SareItem g_Emulate_VTd[VTD_SARE_RECORDS + 2];

inline constexpr DeviceDesc VTD_ROW = {
    .pszName = VTD_OWNER,
    .pfnInit = [] { VTdInit(); },
    .pfnClose = [] { VTdUninit(); },
    .pSareItems = g_Emulate_VTd,
    .uSareItemCount = VTD_SARE_RECORDS,
};

} // namespace Mon
