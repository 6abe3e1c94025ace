// Power management in the state image: the ACPI, GPIO and APM registers,
// the block bases and the PM timer. The blocks' ports move to the loaded
// bases around the load.
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Core/Sare/SareTimer.h"

namespace Mon {

const SareItem g_Emulate_PowerMan[] = {
    SARE_START(g_Emulate_PowerMan, &g_PowerManState, fSubSysBase),
    SareCallbackItem("PowerManBeforeResume", PowerManBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SARE_MEMBER(PowerManState, uiACPIBase),
    SARE_MEMBER(PowerManState, bACPIEnabled),
    SARE_MEMBER(PowerManState, bTCOIRQEnabled),
    SARE_MEMBER(PowerManState, uiGPIOBase),
    SARE_MEMBER(PowerManState, bGPIOEnabled),
    SARE_MEMBER(PowerManState, uiRouting),
    SARE_MEMBER(PowerManState, uiAPM_CNT),
    SARE_MEMBER(PowerManState, uiAPM_STS),
    SARE_MEMBER(PowerManState, ACPIState),
    SARE_MEMBER(PowerManState, GPIOState),
    SARE_MEMBER(PowerManState, State),
    SARE_MEMBER(PowerManState, PState),
    SARE_MEMBER(PowerManState, bAPMEnabled),
    SARE_MEMBER(PowerManState, bAPMEngaged),
    SARE_MEMBER(PowerManState, APMEntry16),
    SARE_MEMBER(PowerManState, APMEntry32),
    SARE_MEMBER(PowerManState, uiPMTimerCounterBase),
    SARE_MEMBER(PowerManState, uiCurrentTimer),
    SARE_MEMBER(PowerManState, uiStoredTimer),
    SARE_MEMBER(PowerManState, uiFirmwareWakingVector),
    SARE_MEMBER(PowerManState, uSleepingState),
    SARE_MEMBER(PowerManState, uPrevSleepingState),
    SARE_TIMER(PowerManState, PMTimer),
    SareCallbackItem("PowerManAfterResume", PowerManAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_PowerMan),
};
static_assert(SareRecordCount(g_Emulate_PowerMan) == POWERMAN_SARE_RECORDS);

} // namespace Mon
