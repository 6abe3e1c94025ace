// Least form of the swap reverse maps: a guest RAM swap page is found
// through the swap table; video swap pages have no mappings until the
// swap-backed video ranges exist.
#include "Core/Abort.h"
#include "Core/PhysicalMem.h"

namespace Mon {

u32 PhyMemForEachSwapMapping(u32 swap, PhyMemSwapMappingFn callback, void* user)
{
    u32 ram = PhyMemRamPages();
    if (swap < ram) {
        PhyMemRange* range = PhyMemFindSwapRange(swap);
        if (range == &OutPhyMemRange)
            return 0;
        return callback(range, range->pfnSwapToPage(range, swap - range->uSwapStart), user);
    }
    u32 extra = MonState.Param.uGuestMem2Pages;
    if (swap - ram >= extra)
        AbortRaw("Core\\PhysicalMem", __LINE__, "PANIC@41.102 %u, %u", swap - ram, extra);
    return 0;
}

} // namespace Mon
