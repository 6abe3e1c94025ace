// The CMOS and RTC in the state image: the registers, the index ports and
// the three RTC timers.
#include "Emulation/Mainboard/CmosRow.h"
#include "Core/Sare/SareTimer.h"

namespace Mon {

namespace {

u32 CmosLoaded(u32, void*, u32)
{
    return g_CmosState.cCurReg < CMOS_REGISTERS && g_CmosState.AslReg < CMOS_REGISTERS;
}

} // namespace

const SareItem g_Emulate_CmosState[] = {
    SARE_START_CHECKED(g_Emulate_CmosState, &g_CmosState, fSubSysBase, CmosLoaded),
    SARE_MEMBER(CMOS_STATE, cCurReg),
    SARE_MEMBER(CMOS_STATE, AslReg),
    SARE_MEMBER(CMOS_STATE, aRegisters),
    SARE_MEMBER(CMOS_STATE, uCmosTimerPeriod),
    SARE_MEMBER(CMOS_STATE, uTimeInSecond),
    SARE_MEMBER(CMOS_STATE, bEnhancedRtc),
    SARE_TIMER(CMOS_STATE, CmosTimer),
    SARE_TIMER(CMOS_STATE, AlarmTimer),
    SARE_TIMER(CMOS_STATE, ClearTimer),
    SARE_END(g_Emulate_CmosState),
};
static_assert(SareRecordCount(g_Emulate_CmosState) == CMOS_SARE_RECORDS);

} // namespace Mon
