// The keyboard controller's row: its state, its data and command ports
// (bytes) and the host's keyboard and mouse event.
#pragma once

#include "Emulation/Input/KbdMou.h"
#include "Emulation/Mainboard/DeviceRow.h"

namespace Mon {

constexpr char KBDMOU_OWNER[] = "kbdmou";

inline constexpr IoPortClaim KBDMOU_CLAIMS[] = {
    PortRange(KBD_PORT_DATA, 1, IOPORT_SIZE_1, KbdMouPortRead, KbdMouPortWrite),
    PortRange(KBD_PORT_COMMAND, 1, IOPORT_SIZE_1, KbdMouPortRead, KbdMouPortWrite),
};

inline constexpr DeviceEvent KBDMOU_EVENTS[] = {{ASYNC_EVENT_KBD_MOUSE, KbdMouProcessHostEvent}};

// Its state-descriptor table.
constexpr u32 KBDMOU_SARE_RECORDS = 23;
extern const SareItem g_Emulate_KbdMouState[KBDMOU_SARE_RECORDS + 2];

inline constexpr DeviceDesc KBDMOU_ROW = {
    .pszName = KBDMOU_OWNER,
    .pState = &g_KbdMouState,
    .uStateSize = sizeof(KbdMouStateRecord),
    .pPorts = KBDMOU_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(KBDMOU_CLAIMS),
    .pfnInit = KbdMouInit,
    .pfnMachineReset = KbdMouPowerOn,
    .pfnClose = KbdMouClose,
    .Events = EventsOf(KBDMOU_EVENTS),
    .pSareItems = g_Emulate_KbdMouState,
    .uSareItemCount = KBDMOU_SARE_RECORDS,
};

} // namespace Mon
