#include "phymem/MonitorTlb.h"

#include "AtomicOps.h"
#include "Core/MonLinSpace.h"
#include "Platform.h"

namespace TestHost {

void FollowMonitorPte(uint64_t linear)
{
    // The monitor's page tables hold MonitorMad at the monitor base; other
    // VCPUs may be growing it.
    Mon::MAD* mad = Mon::MonLayout.pMonitorMad;
    const uint64_t base = Mon::MonBase();
    if (!mad || !base || linear < base || linear - base >= Mon::AtomicRead32(&mad->uSize))
        return;
    uint64_t* pte = Mon::MadGetPte(mad, (linear - base) & ~uint64_t(Mon::PAGE_SIZE - 1));
    void* page = reinterpret_cast<void*>(linear & ~uint64_t(Mon::PAGE_SIZE - 1));
    uint64_t entry = pte ? *pte : 0;
    if (entry & Mon::MON_PTE_P)
        Plat::PhysMemMapAt(page, (entry >> Mon::PAGE_SHIFT) & (Mon::MON_PTE_FRAME_LIMIT - 1),
                           (entry & Mon::MON_PTE_RW) != 0);
    else
        Plat::PhysMemUnmapAt(page, Mon::PAGE_SIZE);
}

} // namespace TestHost
