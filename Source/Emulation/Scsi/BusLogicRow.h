// The BusLogic adapter's row: its state, its start-up (the function at
// 00:0F.0 when the configuration chooses it; the guest places its ports)
// and the host's completion event. The function's place is the LSI
// controller's too (see LsiRow.h).
#pragma once

#include "Emulation/Mainboard/DeviceNoState.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Scsi/BusLogic.h"

namespace Mon {

inline constexpr DeviceEvent BUSLOGIC_EVENTS[] = {
    {ASYNC_EVENT_BUSLOGIC, [](u64) { BusLogicProcessCompletions(); }}};

inline constexpr DeviceDesc BUSLOGIC_ROW = {
    .pszName = BUSLOGIC_OWNER,
    .pState = &g_BusLogic,
    .uStateSize = sizeof(BusLogicState),
    .pfnInit = BusLogicInit,
    .Events = EventsOf(BUSLOGIC_EVENTS),
    .pSareItems = SARE_NO_STATE,
};

} // namespace Mon
