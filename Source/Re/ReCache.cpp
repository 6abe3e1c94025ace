// Least form of the translator's sizing; the translator itself comes later.
#include "Re/ReCache.h"
#include "Core/MonitorState.h"

namespace Mon {

RE_CACHE_STATE ReCacheState;

bool ReUsable()
{
    const MonParamData& p = MonState.Param;
    return !p.bSvmUsed && !p.bUnrestrictedGuest && p.bReEnable != 0;
}

u32 ReGetCacheSize() { return ReUsable() ? 0x37F000 - 8192 * MonState.SmpData.uVcpuCount : 0; }

} // namespace Mon
