// The AC'97 controller's row: its state, its start-up (the function at
// 00:1f.4 when the configuration asks for sound; the guest places its two
// port ranges), the host's completion event and its state-descriptor
// table.
#pragma once

#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/MultiMedia/Ac97.h"

namespace Mon {

inline constexpr DeviceEvent AC97_EVENTS[] = {{ASYNC_EVENT_AC97, [](u64) { ac97_on_host_event(); }}};

constexpr u32 AC97_SARE_RECORDS = 3;
extern const SareItem g_Emulate_SndCard[AC97_SARE_RECORDS + 2];

inline constexpr DeviceDesc AC97_ROW = {
    .pszName = AC97_OWNER,
    .pState = &g_SndCard,
    .uStateSize = sizeof(SndCardState),
    .uPciBdf = AC97_BDF,
    .pfnInit = ac97_init,
    .pfnMachineReset = ac97_machine_reset,
    .Events = EventsOf(AC97_EVENTS),
    .pSareItems = g_Emulate_SndCard,
    .uSareItemCount = AC97_SARE_RECORDS,
};

} // namespace Mon
