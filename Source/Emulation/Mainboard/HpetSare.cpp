// The HPET in the state image: its registers, the main counter's base and
// each comparator with its timer and its interrupt source. The page follows
// the chipset's HPTC register again after the load.
#include "Emulation/Mainboard/HpetRow.h"
#include "Core/Sare/SareObsolete.h"
#include "Core/Sare/SareTables.h"
#include "Core/Sare/SareTimer.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DevIrqSare.h"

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
    SARE_IRQ_SOURCE(HPET_TIMER, IrqInf),
    SARE_END(g_Hpet_Timer),
};
SARE_ARRAY_ELEMENT_TABLE(g_Hpet_Timer);

// A comparator's source follows its route, which the guest chose.
u32 HpetBeforeResume()
{
    for (HPET_TIMER& t : g_HpetState.HpetTimers)
        DevIrqReleaseForLoad(&t.IrqInf);
    return 0;
}

u32 HpetAfterResume()
{
    HpetRemap();
    bool rejoined = true;
    for (HPET_TIMER& t : g_HpetState.HpetTimers)
        rejoined = DevIrqRejoinLoaded(&t.IrqInf) && rejoined;
    if (rejoined && g_Snapshot.m_iSavFileVersionSoft < SARE_SOFT_HPET)
        HpetConvertObsolete();
    return rejoined ? 0 : 1;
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
    SareCallbackItem("HpetBeforeResume", HpetBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SARE_END(g_Emulate_HpetState),
};
static_assert(SareRecordCount(g_Emulate_HpetState) == HPET_SARE_RECORDS);

} // namespace Mon
