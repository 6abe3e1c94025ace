// The memory balloon in the state image: its configuration area. After the
// load the host hears again whether the driver is ready, the size and the
// target.
#include <stddef.h>
#include "Emulation/Tools/BalloonRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

const SareItem g_Emulate_VirtioBalloon[] = {
    SARE_START(g_Emulate_VirtioBalloon, &g_PciBalloon, fSubSysBase),
    SareClassField("MonState.Emulate.PciBalloonDev.state.target_pages",
                   offsetof(PciBalloonDevState, state.target_pages), 4),
    SareClassField(".actual_pages", offsetof(PciBalloonDevState, state.actual_pages), 4),
    SareClassField(".pfn_size", offsetof(PciBalloonDevState, state.pfn_size), 2),
    SareClassField(".flags", offsetof(PciBalloonDevState, state.flags), 2),
    SareCallbackItem("PciBalloonAfterResume", PciBalloonAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_VirtioBalloon),
};
static_assert(SareRecordCount(g_Emulate_VirtioBalloon) == SARE_BALLOON_RECORDS);

} // namespace Mon
