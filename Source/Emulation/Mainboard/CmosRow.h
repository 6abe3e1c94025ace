// The CMOS clock's row: its byte ports, the legacy pair and the ACPI pair
// (the index ports are written only).
#pragma once

#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/DeviceRow.h"

namespace Mon {

constexpr char CMOS_OWNER[] = "cmos";

constexpr IoPortClaim CmosIndexPort(u16 port)
{
    return {.uFirst = port, .uCount = 1, .uReadSizes = IOPORT_SIZES_ALL, .uWriteSizes = IOPORT_SIZE_1, .uFlags = 0,
            .pfnRead = nullptr, .pfnWrite = CmosPortWrite, .pContext = nullptr};
}

inline constexpr IoPortClaim CMOS_CLAIMS[] = {
    CmosIndexPort(CMOS_PORT_INDEX),
    PortRange(CMOS_PORT_DATA, 1, IOPORT_SIZE_1, CmosPortRead, CmosPortWrite),
    CmosIndexPort(CMOS_PORT_ASL_INDEX),
    PortRange(CMOS_PORT_ASL_DATA, 1, IOPORT_SIZE_1, CmosPortRead, CmosPortWrite),
};

// Its state-descriptor table.
constexpr u32 CMOS_SARE_RECORDS = 21;
extern const SareItem g_Emulate_CmosState[CMOS_SARE_RECORDS + 2];

inline constexpr DeviceDesc CMOS_ROW = {
    .pszName = CMOS_OWNER,
    .pPorts = CMOS_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(CMOS_CLAIMS),
    .pfnInit = CmosStartUp,
    .pfnMachineReset = CmosMachineReset,
    .pSareItems = g_Emulate_CmosState,
    .uSareItemCount = CMOS_SARE_RECORDS,
};

} // namespace Mon
