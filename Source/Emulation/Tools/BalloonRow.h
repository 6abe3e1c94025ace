// The memory balloon's row: its state, its start-up, the host's target
// event and its state-descriptor table.
#pragma once

#include "Core/DeviceCalls.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Tools/Balloon.h"
#include "Emulation/Tools/BalloonState.h"

namespace Mon {

inline constexpr DeviceEvent BALLOON_EVENTS[] = {{ASYNC_EVENT_BALLOON, [](u64) { PciBalloonOnHostEvent(); }}};

inline constexpr DeviceDesc BALLOON_ROW = {
    .pszName = BALLOON_OWNER,
    .pState = &g_PciBalloon,
    .uStateSize = sizeof(PciBalloonDevState),
    .uPciBdf = BALLOON_BDF,
    .pfnInit = PciBalloonInit,
    .Events = EventsOf(BALLOON_EVENTS),
    .pSareItems = g_Emulate_VirtioBalloon,
    .uSareItemCount = SARE_BALLOON_RECORDS,
};

} // namespace Mon
