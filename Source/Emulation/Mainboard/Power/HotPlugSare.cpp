// Hot plug in the state image: the processor count the guest was told and
// its acknowledgement, and the memory devices as the guest and the monitor
// see them.
#include "Emulation/Mainboard/Power/HotPlugRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

const SareItem g_Emulate_HotPlug[] = {
    SARE_START(g_Emulate_HotPlug, &g_HotPlugState, fSubSysBase),
    SARE_MEMBER(HotPlugState, uOnlineCpuCount),
    SARE_MEMBER(HotPlugState, uCpuHotPlugAck),
    SARE_MEMBER(HotPlugState, Guest),
    SARE_MEMBER(HotPlugState, Added),
    SARE_END(g_Emulate_HotPlug),
};
static_assert(SareRecordCount(g_Emulate_HotPlug) == HOTPLUG_SARE_RECORDS);

} // namespace Mon
