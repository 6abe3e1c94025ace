// Least forms: there are no shadow page tables yet, so there is nothing to
// set up, every guest address is unmapped and a fault on it is the guest's
// own not-present #PF.
#include "Core/PagingCache.h"

#include "Core/ModeControl.h"
#include "Core/MonitorState.h"

namespace Mon {

// Least form: the shadow page cache's lock, free.
void PagingInit() { RSpinLockInit(&MonState.PagingCache.PagingCacheLock); }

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
