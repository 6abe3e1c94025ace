#include "support/MonitorPaging.h"

#include "Core/HostLink/Dpc.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonSmp.h"
#include "Core/Paging/Paging.h"
#include "Platform.h"
#include "Core/Pool/Dmm.h"
#include "support/BufferHost.h"

namespace TestHost {

using namespace Mon;

void StartMonitorPaging(uint32_t vcpus)
{
    MonLayoutRecord& l = MonLayout;
    l.Zone[0].uVcpuMask = ~0ull;
    l.Zone[1] = {kPagingLowZone, 0x400000, ~0ull};
    l.uLowMadBase = l.uFramesBase = kPagingLowZone;
    l.uLowMadSize = 0x400000;
    for (uint32_t v = 0; v < vcpus; v++) {
        MonState.PagingCache.Vcpu[v].uScratchLinear = l.Zone[0].uBase + kPagingScratchOffset + uint64_t(v) * PAGE_SIZE;
        MonStateShare[v].uVcpuMpState = VCPU_MP_STARTED;
    }
    // The page pool's collectors run as DPCs.
    DpcInitQueues();
    MonPagingInit();
    PagingInit();
    InitialMappingInstall();
}

void StopMonitorPaging()
{
    PagingCacheState& pc = MonState.PagingCache;
    // The roots' own MADs go back to the MAD list, which the area ends.
    for (ListLink* l = pc.Roots.pNext; l != &pc.Roots; l = l->pNext)
        RootLowMadDestroy(LIST_ELEMENT(l, ShadowTable, Link));
    for (uint32_t v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        RootLowMadDestroy(pc.Vcpu[v].pHomeRoot);
        RootLowMadDestroy(pc.Vcpu[v].pCurrentRoot);
    }
    DmmUnregisterGcHandler(&pc.ReclaimQuarter);
    DmmUnregisterGcHandler(&pc.ReclaimIdle);
    ForgetLookaside(&pc.TableList);
    ForgetMonPagingLists();
    // The MADs go with the area, whose lists would no longer hold them.
    ListInit(&MonLayout.MappedMads);
    ListInit(&MonLayout.UnmappedMads);
    MonLayout.pMonitorMad->Link.pNext = MonLayout.pMonitorMad->Link.pPrev = &MonLayout.pMonitorMad->Link;
    Plat::CurrentCpu().cr[3] = 0;
}

} // namespace TestHost
