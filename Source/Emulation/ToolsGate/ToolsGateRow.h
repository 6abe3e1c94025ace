// The tools gate's row: the port gate's two ports, the PCI form at 00:03.0,
// the host's completion event and the state-descriptor table.
#pragma once

#include "Core/Sare/SareItem.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Emulation/ToolsGate/ToolsGatePci.h"
#include "Emulation/ToolsGate/ToolsGatePciState.h"

namespace Mon {

// Describes the tools gate to the mainboard as one constant row, which ties its state block, two
// single-port claims, PCI slot, host completion event and saved-state table to ToolsGateStart as
// the init call.
void ToolsGateStart();

constexpr u32 TOOLS_GATE_SARE_RECORDS = 8;
// The two extra entries are the table's start and end markers, so 8 records make an array of 10; a
// new record must raise the count, which a static_assert checks.
extern const SareItem g_Emulate_ToolsState[TOOLS_GATE_SARE_RECORDS + 2];

inline constexpr IoPortClaim TOOLS_GATE_PORT_CLAIMS[] = {
    PortRange(OTG_PORT_LOW, 1, IOPORT_SIZES_ALL, OtgPortRead, OtgPortWrite),
    PortRange(OTG_PORT_HIGH, 1, IOPORT_SIZES_ALL, OtgPortRead, OtgPortWrite),
};

inline constexpr DeviceEvent TOOLS_GATE_EVENTS[] = {
    {ASYNC_EVENT_TOOLS_GATE_PCI, [](u64) { ToolsGatePciOnHostCompletion(); }}};

inline constexpr DeviceDesc TOOLS_GATE_ROW = {
    .pszName = OTG_OWNER,
    .pState = &g_ToolsGate,
    .uStateSize = sizeof(ToolsGateDevState),
    .pPorts = TOOLS_GATE_PORT_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(TOOLS_GATE_PORT_CLAIMS),
    .uPciBdf = TOOLS_GATE_PCI_BDF,
    .pfnInit = ToolsGateStart,
    .Events = EventsOf(TOOLS_GATE_EVENTS),
    .pSareItems = g_Emulate_ToolsState,
    .uSareItemCount = TOOLS_GATE_SARE_RECORDS,
};

} // namespace Mon
