// The AHCI controller's row: its state, its start-up (the function at
// 00:1F.2 when the configuration asks for it; the guest places its
// register window), the host's completion and port events, and its
// state-descriptor table.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/ahci/Ahci.h"

namespace Mon {

inline constexpr DeviceEvent AHCI_EVENTS[] = {
    {ASYNC_EVENT_AHCI_PORTS, [](u64) { AhciProcessPortEvents(); }},
    {ASYNC_EVENT_AHCI_COMPLETIONS, [](u64) { AhciProcessCompletions(); }},
};

// Its state-descriptor table, a subsystem of the main table.
constexpr u32 AHCI_SARE_RECORDS = 3;
extern const SareItem g_Emulate_Ahci[AHCI_SARE_RECORDS + 2];

inline constexpr DeviceDesc AHCI_ROW = {
    .pszName = AHCI_OWNER,
    .pState = &g_Ahci,
    .uStateSize = sizeof(AhciState),
    .uPciBdf = AHCI_HBA0_BDF,
    .pfnInit = AhciInit,
    .pfnMachineReset = AhciMachineReset,
    .Events = EventsOf(AHCI_EVENTS),
    .pSareItems = g_Emulate_Ahci,
    .uSareItemCount = AHCI_SARE_RECORDS,
};

} // namespace Mon
