// The LSI MPT controller's row: its state, its start-up (the function at
// 00:0F.0 when the configuration chooses it; the guest places its windows),
// the host's reply event and its state-descriptor table (a subsystem of the
// main table, declared in SareTables.h). The function's place is the BusLogic
// adapter's too, and the configuration creates one or the other, so neither
// row names it as a fixed claim.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Core/Sare/SareTables.h"
#include "Emulation/Scsi/Lsi.h"

namespace Mon {

inline constexpr DeviceEvent LSI_EVENTS[] = {{ASYNC_EVENT_LSI, [](u64) { LsiProcessCompletions(); }}};

inline constexpr DeviceDesc LSI_ROW = {
    .pszName = LSI_OWNER,
    .pState = &g_LsiIoc,
    .uStateSize = sizeof(LsiIoc),
    .pfnInit = LsiInit,
    .pfnMachineReset = LsiMachineReset,
    .Events = EventsOf(LSI_EVENTS),
    .pSareItems = g_Emulate_LsiIoc,
    .uSareItemCount = SARE_LSI_RECORDS,
};

} // namespace Mon
