// The BusLogic adapter's row: its state, its start-up (the function at
// 00:0F.0 when the configuration chooses it; the guest places its ports),
// the host's completion event and its state-descriptor table. The
// function's place is the LSI controller's too (see LsiRow.h).
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Scsi/BusLogic.h"

namespace Mon {

inline constexpr DeviceEvent BUSLOGIC_EVENTS[] = {
    {ASYNC_EVENT_BUSLOGIC, [](u64) { BusLogicProcessCompletions(); }}};

// Its state-descriptor table, in the devices' table.
constexpr u32 BUSLOGIC_SARE_RECORDS = 15;
extern const SareItem g_Emulate_Scsi[BUSLOGIC_SARE_RECORDS + 2];

inline constexpr DeviceDesc BUSLOGIC_ROW = {
    .pszName = BUSLOGIC_OWNER,
    .pState = &g_BusLogic,
    .uStateSize = sizeof(BusLogicState),
    .pfnInit = BusLogicInit,
    .pfnMachineReset = BusLogicMachineReset,
    .Events = EventsOf(BUSLOGIC_EVENTS),
    .pSareItems = g_Emulate_Scsi,
    .uSareItemCount = BUSLOGIC_SARE_RECORDS,
};

} // namespace Mon
