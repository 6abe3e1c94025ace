// Least form of the CMOS clock: its alarm timer; the registers come with
// the device.
#include "Emulation/Mainboard/Cmos.h"
#include "Core/SystemFlags.h"

namespace Mon {

namespace {
constexpr u64 CMOS_ALARM_PERIOD_USEC = 1000000;
} // namespace

CmosState g_Cmos;

void CmosInit()
{
    g_Cmos.uScheme = SystemFlagGetU32("kernel.time.default_scheme", 1);
    g_Cmos.uSecondsCounted = 0;
    InitTimer(&g_Cmos.CmosAlarmTimer, CmosAlarmTick, 0, CMOS_ALARM_PERIOD_USEC, "CmosAlarmTimer");
    StartTimer(&g_Cmos.CmosAlarmTimer, CMOS_ALARM_PERIOD_USEC, SYSTIMER_PERIODIC);
}

u32 CmosAlarmTick(u64, u64)
{
    if (g_Cmos.uScheme == 0)
        g_Cmos.uSecondsCounted++;
    return 0;
}

} // namespace Mon
