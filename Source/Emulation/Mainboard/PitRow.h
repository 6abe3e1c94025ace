// The PIT's row: its state, its ports and its start-up. The counters and
// the control word take bytes; port 0x61 reads at any size.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pit.h"

namespace Mon {

constexpr char PIT_OWNER[] = "pit";

inline constexpr IoPortClaim PIT_CLAIMS[] = {
    PortRange(PIT_PORT_COUNTER0, PIT_CHANNELS, IOPORT_SIZE_1, PitCounterRead, PitCounterWrite),
    PortRange(PIT_PORT_CONTROL, 1, IOPORT_SIZE_1, PitControlRead, PitControlWrite),
    {.uFirst = PIT_PORT_61, .uCount = 1, .uReadSizes = IOPORT_SIZES_ALL, .uWriteSizes = IOPORT_SIZE_1,
     .uFlags = 0, .pfnRead = Port61Read, .pfnWrite = Port61Write, .pContext = nullptr},
};

// Its state-descriptor table.
constexpr u32 PIT_SARE_RECORDS = 7;
extern const SareItem g_Emulate_PitState[PIT_SARE_RECORDS + 2];

inline constexpr DeviceDesc PIT_ROW = {
    .pszName = PIT_OWNER,
    .pState = &g_PitState,
    .uStateSize = sizeof(PitStateRecord),
    .pPorts = PIT_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(PIT_CLAIMS),
    .pfnInit = PitInit,
    .pfnMachineReset = PitMachineReset,
    .pSareItems = g_Emulate_PitState,
    .uSareItemCount = PIT_SARE_RECORDS,
};

} // namespace Mon
