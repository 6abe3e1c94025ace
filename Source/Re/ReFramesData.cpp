// The frames window's pages before the cache: each VCPU's shared record,
// the indirect-branch cache and the statistics page, mapped where the stub
// bodies reach them through GS, in every context's low MAD.
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonHostPage.h"
#include "Core/MonLinSpace.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/MonStateRecord.h"
#include "Core/MonStateShare.h"
#include "Re/ReFrames.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"

namespace Mon {

namespace {

// The user bit goes with ring compression or an optimisation mode other
// than 1: translated code runs at ring 3 then.
u32 UserFlag() { return !MonState.Param.uReRingComp && g_ReTranslator.m_uReOptMode == 1 ? 0 : MAD_MAP_USER; }

void MapData(u64 windowAddress, const void* data, u32 flags)
{
    const u64 frame = MonHostPageOf(data);
    if (frame != MON_NO_HOST_PAGE)
        MonLinSpaceMapPage(windowAddress - MonLayout.uLowMadBase, frame, flags);
}

} // namespace

void ReMapFramesData()
{
    const u32 user = UserFlag();
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        for (u64 at = 0; at < MON_STATE_SHARE_SIZE; at += PAGE_SIZE)
            MapData(MonLayout.uFramesBase + v * MON_STATE_SHARE_SIZE + at,
                    reinterpret_cast<const u8*>(&MonStateShare[v]) + at, MAD_MAP_WRITABLE | user);
    for (u32 i = 0; i < RE_IBCACHE_PAGES && g_ReIbCachePhyPages[i]; i++)
        MonLinSpaceMapPage(ReFrameIbCache() + (u64)i * PAGE_SIZE - MonLayout.uLowMadBase, g_ReIbCachePhyPages[i], user);
    MapData(ReFrameStatPage(), &ReStatPage, MAD_MAP_WRITABLE | user);
}

} // namespace Mon
