// The tools gate in the state image: the "tg" function's registers and
// its interrupt source, and the suspend/resume polling words, which the
// monitor copies around a save.
#include <stddef.h>
#include "Emulation/ToolsGate/ToolsGateRow.h"
#include "Emulation/Mainboard/DevIrqSare.h"
#include "Emulation/ToolsGate/OtgHandlers.h"

namespace Mon {

namespace {

u32 PollingSave()
{
    SuspendResumePollingSave();
    return 0;
}

u32 AfterResume()
{
    SuspendResumePollingRestore();
    return ToolsGatePciAfterResume();
}

} // namespace

void ToolsGateStart()
{
    SuspendResumePollingInit();
    ToolsGatePciStart();
}

const SareItem g_Emulate_ToolsState[] = {
    SARE_START(g_Emulate_ToolsState, &g_ToolsGate, fSubSysBase),
    SARE_PCI_IRQ_SOURCE(ToolsGateDevState, Tg.Int),
    SARE_MEMBER(ToolsGateDevState, Tg.uiIOAddress),
    SARE_MEMBER(ToolsGateDevState, Tg.uiStatus),
    SARE_MEMBER(ToolsGateDevState, Tg.uiMask),
    SARE_MEMBER(ToolsGateDevState, Tg.uiSubmitHi),
    SARE_MEMBER(ToolsGateDevState, Tg.uiCancelHi),
    SareCallbackItem("SuspendResumePollingSave", PollingSave, SARE_PHASE_BEFORE_SUSPEND),
    SareCallbackItem("SuspendResumePollingRestore", AfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_ToolsState),
};
static_assert(SareRecordCount(g_Emulate_ToolsState) == TOOLS_GATE_SARE_RECORDS);

} // namespace Mon
