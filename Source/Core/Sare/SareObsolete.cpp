// The record of obsolete items. A table of this monitor writes it as it
// stands (zero), so a conversion finds nothing to do in its own images.
#include "Core/Sare/SareObsolete.h"

namespace Mon {

SareObsoleteStuff SaReObsoleteStuff;

namespace {

u32 ObsoleteBeforeResume()
{
    SaReObsoleteStuff = {};
    return 0;
}

} // namespace

const SareItem g_SaReObsoleteStuff[] = {
    SARE_START(g_SaReObsoleteStuff, nullptr, 0),
    SareCallbackItem("SaReObsoleteStuffBeforeResume", ObsoleteBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareField("SaReObsoleteStuff.Pit", SaReObsoleteStuff.Pit, sizeof SaReObsoleteStuff.Pit),
    SareField("SaReObsoleteStuff.Hpet.Conf", &SaReObsoleteStuff.uHpetConf, 8),
    SareField("SaReObsoleteStuff.Hpet.IntSts", &SaReObsoleteStuff.uHpetIntSts, 8),
    SareField("SaReObsoleteStuff.Hpet.Counter", &SaReObsoleteStuff.uHpetCounter, 8),
    SareField("SaReObsoleteStuff.Hpet.Timers", SaReObsoleteStuff.HpetTimers, sizeof SaReObsoleteStuff.HpetTimers),
    SareField("SaReObsoleteStuff.Hpet.Periodic", SaReObsoleteStuff.uHpetPeriodic,
              sizeof SaReObsoleteStuff.uHpetPeriodic),
    SARE_END(g_SaReObsoleteStuff),
};
static_assert(SareRecordCount(g_SaReObsoleteStuff) == SARE_OBSOLETE_RECORDS);

} // namespace Mon
