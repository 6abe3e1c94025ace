// The SMC's row: its state and its ports, claimed on a platform that has
// an SMC (or, with the boot-camp workaround, the command port alone). The
// registers are bytes; a wider access reaches the addressed register alone.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Smc.h"

namespace Mon {

constexpr char SMC_OWNER[] = "smc";

inline constexpr IoPortClaim SMC_CLAIMS[] = {
    PortRange(SMC_DATA_PORT, SMC_PORT_COUNT, IOPORT_SIZES_ALL, SmcIoPortRead, SmcIoPortWrite),
};

// The boot-camp workaround's command port reads zeros of any size.
inline constexpr IoPortClaim SMC_BOOTCAMP_CLAIM = {
    .uFirst = SMC_COMMAND_PORT, .uCount = 1, .uReadSizes = IOPORT_SIZES_ALL, .uWriteSizes = IOPORT_SIZES_ALL,
    .uFlags = 0, .pfnRead = SmcBootcampRead, .pfnWrite = nullptr, .pContext = nullptr};

inline void SmcStart() { SmcInit(); }

// Its state-descriptor table.
constexpr u32 SMC_SARE_RECORDS = 9;
extern const SareItem g_Emulate_SmcState[SMC_SARE_RECORDS + 2];

inline constexpr DeviceDesc SMC_ROW = {
    .pszName = SMC_OWNER,
    .pState = &g_SmcState,
    .uStateSize = sizeof(SmcRecord),
    .pConfigPorts = SMC_CLAIMS,
    .uConfigPortCount = MON_ARRAY_SIZE(SMC_CLAIMS),
    .pfnInit = SmcStart,
    .pfnMachineReset = SmcMachineReset,
    .pSareItems = g_Emulate_SmcState,
    .uSareItemCount = SMC_SARE_RECORDS,
};

} // namespace Mon
