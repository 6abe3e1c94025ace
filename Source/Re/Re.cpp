// The translator's part of a guest page fault in monitor space.
#include "Re/Re.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonParam.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"

#define MON_SOURCE_FILE "Re\\Re"

namespace Mon {

// A fault in the cache part of the frames window: the guest uses those
// linear addresses itself, so the cache page is lent to it and its own
// page mapped there.
u32 ReHandleCachePageFault(u64 address, u32 access)
{
    if (!ReIsBlockCodeAddress(address))
        return 0;
    if (!MonState.Vcpu[GetCurrentVcpuNumber()].bReActive) {
        if (MonState.Param.uReRingComp)
            return 0;
        if (!ReIsPageLent(address))
            ReCacheLendPage(address);
        // A refused loan leaves the cache's own page there.
        return ReIsPageLent(address) ? ReMapWindowPage(address, access) : 0;
    }
    if (!ReIsPageLent(address))
        MON_ABORT("PANIC@5.22(%p)", (void*)(uptr)address);
    return ReMapWindowPage(address, access);
}

} // namespace Mon
