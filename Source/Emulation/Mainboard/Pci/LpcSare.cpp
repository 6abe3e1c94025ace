// The LPC bridge's root-complex registers in the state image; the window
// is mapped again at the loaded base.
#include "Emulation/Mainboard/Pci/LpcBridge.h"
#include "Emulation/Mainboard/Pci/LpcBridgeState.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

u32 LpcSareAfterResume()
{
    LpcBridgeAfterResume();
    return 0;
}

} // namespace

const SareItem g_Emulate_LPC[] = {
    SARE_START(g_Emulate_LPC, &g_LpcState, fSubSysBase),
    SARE_MEMBER(LpcState, RCR),
    SareCallbackItem("LpcBridgeAfterResume", LpcSareAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_LPC),
};
static_assert(SareRecordCount(g_Emulate_LPC) == LPC_SARE_RECORDS);

} // namespace Mon
