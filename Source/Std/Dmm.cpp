// The page pool, provisional: pages come from a small static area and are
// never given back. The pool carved from the host-backed monitor buffers
// replaces it.
#include "Std/Dmm.h"
#include "Core/Abort.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

namespace {
constexpr u32 DMM_STATIC_PAGES = 64;

MON_ALIGNED(PAGE_SIZE) u8 g_DmmArea[DMM_STATIC_PAGES][PAGE_SIZE];
volatile u32 g_DmmNextPage;
} // namespace

u32 DmmInit()
{
    AtomicWrite32(&g_DmmNextPage, 0);
    return 1;
}

void* DmmAllocPage(u32 pool)
{
    if (pool != DMM_POOL_GENERAL && pool != DMM_POOL_LOW4GB)
        AbortRaw("Std\\Dmm", __LINE__, "PANIC@106.6(%u)", pool);
    u32 index = AtomicAdd32(&g_DmmNextPage, 1);
    if (index >= DMM_STATIC_PAGES)
        AbortRaw("Std\\Dmm", __LINE__, "PANIC@106.7(%u)", pool);
    memset(g_DmmArea[index], 0xBC, PAGE_SIZE);
    return g_DmmArea[index];
}

} // namespace Mon
