// Least form: the window size, which the buffer declarations need; the cache
// itself comes with guest physical memory.
#include "Core/PhyPageCache.h"
#include "Core/MonitorState.h"

namespace Mon {

u32 PhyPageCacheWindowPages()
{
    u32 n = MonState.SmpData.uVcpuCount;
    return n <= 1 ? 256 : n == 2 ? 512 : 1024;
}


void PhyPageCacheInit() {}

} // namespace Mon
