#include "Emulation/Mainboard/Acpi/PowerMan.h"
#include "Core/Diag.h"
#include "Core/MonitorState.h"
#include "Core/PmTimer.h"

namespace Mon {

void PowerManInit()
{
    PowerManState& pm = MonState.Emulate.PowerMan;
    InitTimer(&pm.PMTimer, PmTimerOverflow, 0, PM_TIMER_PERIOD_USEC, "PMTimer");
}

// Least form: the wake is reported; the registers and the SCI come with the
// device.
void PowerWakeFromSleep(u32 state) { OutputToLog(0, "[PowerMan] wake from S%u", state); }

// Least form: the event status bits and the SCI come with the device.
void PowerSetEvent(u32) {}

// Least form: the status bit; raising the SCI comes with the IRQ lines.
u32 PmTimerOverflow(u64, u64)
{
    MonState.Emulate.PowerMan.ACPIState.PM1_STS |= PM1_STS_TMR;
    return 0;
}

} // namespace Mon
