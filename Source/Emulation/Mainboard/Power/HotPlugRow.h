// The hot-plug controller's row: its state, its ports (claimed while the
// ACPI decode is on) and the host's power-block event.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Power/HotPlug.h"

namespace Mon {

constexpr char HOTPLUG_OWNER[] = "hotplug";

// The count ports are read only; the handlers take every size.
constexpr IoPortClaim CpuHotPlugClaim(u16 port, bool ack)
{
    return PortRange(port, 1, IOPORT_SIZES_ALL, CpuHotPlugPortRead, ack ? CpuHotPlugPortWrite : nullptr);
}

inline constexpr IoPortClaim HOTPLUG_CLAIMS[] = {
    CpuHotPlugClaim(CPU_HOTPLUG_ACK_PORT, true),
    CpuHotPlugClaim(CPU_HOTPLUG_COUNT_PORT, false),
    CpuHotPlugClaim(CPU_HOTPLUG_ACK_PORT_2, true),
    CpuHotPlugClaim(CPU_HOTPLUG_COUNT_PORT_2, false),
    PortRange(MEM_HOTPLUG_PORT, MEM_HOTPLUG_BYTES, IOPORT_SIZES_ALL, MemHotPlugPortRead, MemHotPlugPortWrite),
};

inline constexpr DeviceEvent HOTPLUG_EVENTS[] = {{ASYNC_EVENT_HOT_PLUG, [](u64) { HotPlugChangeHandler(); }}};

// Its state-descriptor table.
constexpr u32 HOTPLUG_SARE_RECORDS = 4;
extern const SareItem g_Emulate_HotPlug[HOTPLUG_SARE_RECORDS + 2];

inline constexpr DeviceDesc HOTPLUG_ROW = {
    .pszName = HOTPLUG_OWNER,
    .pState = &g_HotPlugState,
    .uStateSize = sizeof(HotPlugState),
    .pConfigPorts = HOTPLUG_CLAIMS,
    .uConfigPortCount = MON_ARRAY_SIZE(HOTPLUG_CLAIMS),
    .pfnMachineReset = HotPlugMachineReset,
    .Events = EventsOf(HOTPLUG_EVENTS),
    .pSareItems = g_Emulate_HotPlug,
    .uSareItemCount = HOTPLUG_SARE_RECORDS,
};

} // namespace Mon
