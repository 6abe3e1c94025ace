// Least forms: there are no shadow page tables yet, so set-up only prepares
// the guest paging modes, every guest address is unmapped and a fault on it
// is the guest's own not-present #PF.
#include "Core/PagingCache.h"
#include "Core/MonitorState.h"
#include "Core/Paging/GuestPagingModes.h"

namespace Mon {

void PagingInit()
{
    InitGuestPteReservedMasks();
    InitGuestPagingModeLong();
    InitGuestPagingModeLegacy();
    InitGuestPagingModePae();
    for (VcpuPagingState& v : MonState.PagingCache.Vcpu)
        v = {&GuestPagingModeLegacy, &g_GuestPagingModeInfo[GUEST_PAGING_LEGACY]};
}

u32 PagingCacheHandleFault(u64 linear, u64* guestPage, u32 access, u32* guestError)
{
    *guestPage = linear >> PAGE_SHIFT;
    *guestError = access;
    return PF_RESULT_GENERATE_EXC;
}

} // namespace Mon
