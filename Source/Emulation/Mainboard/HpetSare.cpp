// The HPET in the state image: its registers, the main counter's base and
// each comparator with its timer. The page follows the chipset's HPTC
// register again after the load.
#include "Emulation/Mainboard/HpetRow.h"
#include "Core/Sare/SareTimer.h"

namespace Mon {

namespace {

const SareItem g_Hpet_Timer[] = {
    SARE_START(g_Hpet_Timer, nullptr, 0),
    SARE_MEMBER(HPET_TIMER, ConfCaps),
    SARE_MEMBER(HPET_TIMER, Comparator),
    SARE_MEMBER(HPET_TIMER, FsbIntRoute),
    SARE_MEMBER(HPET_TIMER, Period),
    SARE_MEMBER(HPET_TIMER, LastFireTime),
    SARE_TIMER(HPET_TIMER, CmpTimer),
    SARE_END(g_Hpet_Timer),
};
SARE_ARRAY_ELEMENT_TABLE(g_Hpet_Timer);

u32 HpetAfterResume()
{
    HpetRemap();
    return 0;
}

} // namespace

const SareItem g_Emulate_HpetState[] = {
    SARE_START(g_Emulate_HpetState, &g_HpetState, fSubSysBase),
    SARE_MEMBER(HpetState, Conf),
    SARE_MEMBER(HpetState, IntSts),
    SARE_MEMBER(HpetState, MainCnt),
    SARE_MEMBER(HpetState, CntStartTime),
    SARE_MEMBER(HpetState, LazyTimers),
    SareArray("g_Hpet_Timer", g_Hpet_Timer_array_element, HPET_TIMERS, sizeof(HPET_TIMER), fArrEmbedded,
              offsetof(HpetState, HpetTimers)),
    SareCallbackItem("HpetRemapAfterResume", HpetAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_HpetState),
};
static_assert(SareRecordCount(g_Emulate_HpetState) == HPET_SARE_RECORDS);

} // namespace Mon
