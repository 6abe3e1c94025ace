// Page migration. MigratePages holds PagingCacheLock for the whole list so
// that shadow paging builds no writable mapping meanwhile; each protection
// takes the range's writer lock inside the reverse-map walk. The bitmap
// words change only by atomic compare-exchange: protection under the range
// lock, unprotection on the write paths.
#include "Core/Migrate.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Diag/TestStat.h"
#include "Core/Locks.h"

#define MON_SOURCE_FILE "Core\\Migrate"

namespace Mon {

namespace {

constexpr u32 MAX_MIGRATABLE_EXTRA_PAGES = 0x10000;

// The bitmap word of a swap index, or null outside the swap pages.
volatile u32* BitmapWord(u32 swap)
{
    auto* bitmap = (volatile u32*)g_MonBufPtrs.pMigrateBitmap;
    if (!bitmap || swap >= PhyMemSwapPages())
        return nullptr;
    return &bitmap[swap / 32];
}

u32 SetBit(u32 swap)
{
    volatile u32* word = BitmapWord(swap);
    return word ? AtomicOr32(word, 1u << (swap % 32)) : 0;
}

u32 ClearBit(u32 swap)
{
    volatile u32* word = BitmapWord(swap);
    return word ? AtomicAnd32(word, ~(1u << (swap % 32))) : 0;
}

} // namespace

void MigratePages()
{
    auto* list = (const volatile u32*)MonBufGetAddr(MIGRATE_PAGES_MEMORY, 0);
    if (LogLevelOn(3))
        OutputToLogWithTime(3, "[MigratePages] Got request");
    RSpinLock* paging = &MonState.PagingCache.PagingCacheLock;
    RSpinLockAcquire(paging, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Migrate:54");
    u32 ram = PhyMemRamPages();
    for (u32 k = 0; list && k < MIGRATE_LIST_ENTRIES; k++) {
        u32 swap = list[k];
        if (swap == MIGRATE_LIST_END)
            break;
        if (swap >= ram && MonState.Param.uGuestMem2Pages > MAX_MIGRATABLE_EXTRA_PAGES)
            MON_ABORT("PANIC66@6 0x%X", swap);
        PhyMemForEachSwapMapping(swap, MigrateProtectPageCb, &swap);
        TestStatMigrationProtect();
    }
    RSpinLockRelease(paging, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Migrate:75");
    if (LogLevelOn(3))
        OutputToLogWithTime(3, "[MigratePages] Processed request");
    SendApiRequest(API_CONTINUE_PAGES_MIGRATION, nullptr, 0, 0);
}

u32 MigrateProtectPageCb(PhyMemRange* range, u32 page, void* user)
{
    RWLockWriteLock(&range->Lock);
    PhyPageRaiseFlags(page, GetPhyPageInfoInRange(page, range), PHY_PAGE_MIGRATE_TRACK | PHY_PAGE_WRITE_PROTECT);
    u32 previous = SetBit(*(const u32*)user);
    RWLockWriteUnlock(&range->Lock);
    return previous;
}

u32 MigrateUnprotectPage(u32 page, PhyMemRange* range)
{
    u32 previous = ClearBit(PhyMemGetSwapIdx(page, range));
    TestStatMigrationUnprotect();
    return previous;
}

void MigrateClearBitmapRange(u32 firstSwap, u32 count)
{
    if (firstSwap == PHY_NO_SWAP)
        return;
    for (u32 k = 0; k < count; k++)
        ClearBit(firstSwap + k);
}

} // namespace Mon
