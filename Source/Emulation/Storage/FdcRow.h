// The floppy controller's row: its state, its byte ports (claimed when a
// drive is configured) and its completion event.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Storage/Fdc.h"

namespace Mon {

constexpr u16 FDC_PORT_DOR = 0x3F2;
constexpr u16 FDC_PORT_TAPE = 0x3F3;
constexpr u16 FDC_PORT_MSR = 0x3F4;
constexpr u16 FDC_PORT_DATA = 0x3F5;
constexpr u16 FDC_PORT_DIR = 0x3F7;

inline constexpr IoPortClaim FDC_CLAIMS[] = {
    PortRange(FDC_PORT_DOR, FDC_PORT_DATA - FDC_PORT_DOR + 1, IOPORT_SIZE_1, FdcPortRead, FdcPortWrite),
    PortRange(FDC_PORT_DIR, 1, IOPORT_SIZE_1, FdcPortRead, FdcPortWrite),
};

inline constexpr DeviceEvent FDC_EVENTS[] = {{ASYNC_EVENT_FDC, [](u64) { FdcHostCompletion(); }}};

// Its state-descriptor table.
constexpr u32 FDC_SARE_RECORDS = 22;
extern const SareItem g_Emulate_FdcState[FDC_SARE_RECORDS + 2];

inline constexpr DeviceDesc FDC_ROW = {
    .pszName = FDC_OWNER,
    .pState = &g_FdcState,
    .uStateSize = sizeof(FDC_STATE),
    .pConfigPorts = FDC_CLAIMS,
    .uConfigPortCount = MON_ARRAY_SIZE(FDC_CLAIMS),
    .pfnInit = FdcInit,
    .pfnMachineReset = FdcMachineReset,
    .Events = EventsOf(FDC_EVENTS),
    .pSareItems = g_Emulate_FdcState,
    .uSareItemCount = FDC_SARE_RECORDS,
};

} // namespace Mon
