// Least forms: there are no shadow page tables yet, so set-up prepares the
// guest paging modes, the cache's lock and the fault keys, every guest
// address is unmapped and a fault on it is the guest's own not-present #PF.
#include "Core/PagingCache.h"
#include "Core/ModeControl.h"
#include "Core/MonitorState.h"
#include "Core/Paging/GuestPagingModes.h"

namespace Mon {

volatile u64 ShadowFaultKey[MAX_VCPUS];

void PagingInit()
{
    InitGuestPteReservedMasks();
    InitGuestPagingModeLong();
    InitGuestPagingModeLegacy();
    InitGuestPagingModePae();
    for (VcpuPagingState& v : MonState.PagingCache.Vcpu)
        v = {&GuestPagingModeLegacy, &g_GuestPagingModeInfo[GUEST_PAGING_LEGACY]};
    RSpinLockInit(&MonState.PagingCache.PagingCacheLock);
    for (volatile u64& key : ShadowFaultKey)
        key = ~0ull;
}

// No shadow PTE maps a guest page yet.
u32 PagingCacheTestAndClearAccessed(u32) { return 0; }

// Least forms: no shadow root exists yet, so there is nothing to load,
// resync, flush or activate.
void PagingCacheLoadCr3(u32 vcpu) { MonState.Vcpu[vcpu].uModeCheckReq &= ~MODE_CHECK_CR3_LOADED; }
void PagingCacheResyncCurrentRoot(u32) {}
void PagingCacheFlushCurrentRoot() {}
void PagingActivateVcpuRoot() {}

u32 g_uPagingFlushAllCount;

void PagingFlushAll(u32) { g_uPagingFlushAllCount++; }

u32 PagingCacheHandleFault(u64 linear, u64* guestPage, u32 access, u32* guestError)
{
    *guestPage = linear >> PAGE_SHIFT;
    *guestError = access;
    return PF_RESULT_GENERATE_EXC;
}

} // namespace Mon
