// Power management in the state image: the ACPI, GPIO and APM registers,
// the block bases, the PM timer and the SCI and TCO lines the guest chose.
// The blocks' ports and the lines move to the loaded ones around the load.
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Core/Sare/SareTimer.h"
#include "Emulation/Mainboard/DevIrqSare.h"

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
    SARE_IRQ_SOURCE(PowerManState, SCIIrq),
    SARE_IRQ_SOURCE(PowerManState, TCOIrq),
    SARE_END(g_Emulate_PowerMan),
};
static_assert(SareRecordCount(g_Emulate_PowerMan) == POWERMAN_SARE_RECORDS);

} // namespace Mon
