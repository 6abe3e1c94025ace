// The LSI MPT controller's row: its state, its start-up (the function at
// 00:0F.0 when the configuration chooses it; the guest places its windows)
// and the host's reply event. The function's place is the BusLogic
// adapter's too, and the configuration creates one or the other, so neither
// row names it as a fixed claim.
#pragma once

#include "Emulation/Mainboard/DeviceNoState.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Scsi/Lsi.h"

namespace Mon {

inline constexpr DeviceEvent LSI_EVENTS[] = {{ASYNC_EVENT_LSI, [](u64) { LsiProcessCompletions(); }}};

inline constexpr DeviceDesc LSI_ROW = {
    .pszName = LSI_OWNER,
    .pState = &g_LsiIoc,
    .uStateSize = sizeof(LsiIoc),
    .pfnInit = LsiInit,
    .Events = EventsOf(LSI_EVENTS),
    .pSareItems = SARE_NO_STATE,
};

} // namespace Mon
