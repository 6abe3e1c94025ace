// The VGA in the state image: the shared register file and the four planes,
// and the PCI video function's registers. The legacy window and the screen
// are brought back in step after the load.
#include "Emulation/Video/VgaRow.h"
#include "Emulation/Video/VideoState.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

u32 VgaSareAfterResume()
{
    if (g_VideoState.pVga)
        VgaAfterResume();
    return 0;
}

} // namespace

const SareItem g_Emulate_VideoState[] = {
    SARE_START(g_Emulate_VideoState, &g_VideoState, fSubSysBase),
    {.iType = ClassFieldPtrPtr, .uSize = sizeof(VgaState), .iOff = offsetof(MonVideoState, pVga),
     .name = "MonVideoState::pVga"},
    {.iType = ClassFieldPtrPtr, .uSize = VGA_MEMORY_BYTES, .iOff = offsetof(MonVideoState, pPlanes),
     .name = "MonVideoState::pPlanes"},
    SARE_MEMBER(MonVideoState, uiStatus),
    SARE_MEMBER(MonVideoState, uiMask),
    SARE_MEMBER(MonVideoState, uiSubmitHi),
    SARE_MEMBER(MonVideoState, uiCancelHi),
    SARE_MEMBER(MonVideoState, uBarPage),
    SARE_MEMBER(MonVideoState, uBarPageCount),
    SareCallbackItem("VgaAfterResume", VgaSareAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_VideoState),
};
static_assert(SareRecordCount(g_Emulate_VideoState) == VGA_SARE_RECORDS);

} // namespace Mon
