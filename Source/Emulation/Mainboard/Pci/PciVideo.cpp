// Least form: the function's configuration space is not emulated yet; its
// host events are only reported. The video memory size is the VGA's too.
#include "Emulation/Mainboard/Pci/PciVideo.h"
#include "Core/MonitorState.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Video/VideoState.h"

namespace Mon {

u32 PciVideoGetMemorySize()
{
    const u32 pages = MonState.Param.uGuestMem2Pages;
    return pages < VIDEO_MAX_PAGES ? pages : VIDEO_MAX_PAGES;
}

void PciVideoHostEvent() { DeviceEventNotBuilt("PciVideoHostEvent", 0); }

} // namespace Mon
