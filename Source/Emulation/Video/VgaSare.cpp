// The VGA in the state image: the shared register file and the four planes,
// and the PCI video function's registers and framebuffer page map. The legacy window and the screen
// are brought back in step after the load.
#include "Emulation/Video/VgaRow.h"
#include "Emulation/Video/VideoState.h"
#include "Core/Sare/SareItem.h"
#include "Diag.h"
#include "Emulation/Mainboard/Pci/PciVideo.h"

namespace Mon {

namespace {

u32 VgaSareAfterResume()
{
    if (g_VideoState.pVga)
        VgaAfterResume();
    return 0;
}

// The framebuffer's pages leave guest memory before the load: their
// reverse maps follow the page map the image replaces. The memory event
// the PCI bus replays after the load maps them again by the loaded map.
u32 VideoBeforeResume()
{
    if (g_VideoState.uiLFBMemory)
        PciVideoRemapLfb(0);
    return 0;
}

// Every framebuffer page shows a page of video memory.
u32 BarPagesLoaded(u32, void*, u32)
{
    const u32 pages = PciVideoGetMemorySize();
    for (u32 j = 0; j < pages; j++) {
        if (g_VideoState.aVesaBarPages[j] >= pages) {
            OutputToLog(0, "Framebuffer page 0x%x shows video page 0x%x of 0x%x", j, g_VideoState.aVesaBarPages[j],
                        pages);
            return 0;
        }
    }
    return 1;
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
    SareCallbackItem("VideoBeforeResume", VideoBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareClassField("MonVideoState::aVesaBarPages", offsetof(MonVideoState, aVesaBarPages),
                   sizeof g_VideoState.aVesaBarPages, ClassField, nullptr, BarPagesLoaded),
    SARE_END(g_Emulate_VideoState),
};
static_assert(SareRecordCount(g_Emulate_VideoState) == VGA_SARE_RECORDS);

} // namespace Mon
