// Start-up of the shadow page cache: every VCPU's initial root, the lock,
// the lists, the reclaim handlers and the invalidation scheme.
#include "Diag.h"
#include "Core/Paging/PagingCache.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/ShadowFill.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Paging/SystemFlags.h"
#include "Std/Runtime.h"
#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"

namespace Mon {

namespace {

// Brings the shadow page cache to its first usable state. PagingCacheInit sets up the table
// allocator and the paging modes, then gives each VCPU one root that serves as both home and
// current root, and last prepares the lock, the lists and the invalidation scheme.
// PagingCacheCreateIdentityRoot later replaces a VCPU's home root by the same route.
constexpr u8 LIST_SHADOW_TABLES = 0;
constexpr u32 TABLE_LIST_OBJECTS = 256;
constexpr u64 GB4 = 0x100000000ull;

// The high byte picks the family: 0x80D has family 8 and gives 2, 0x801 gives 1, 0xC00 gives 0,
// and unlisted families give 1.
u32 DefaultInvlpgScheme(u32 osType)
{
    u32 family = (osType >> 8) & 0xFF;
    if (family == 8)
        return osType == 0x80C || osType == 0x80D || osType == 0x80E ? 2 : 1;
    if (family == 0x0B || family == 0x0C || family == 0x0D)
        return 0;
    return 1;
}

// A VCPU's initial root: legacy layout, paging off, no guest table.
ShadowTable* CreateInitialRoot(u32 vcpu)
{
    PagingCacheState& pc = MonState.PagingCache;
    VcpuPagingState& p = pc.Vcpu[vcpu];
    p.pMode = &GuestPagingModeLegacy;
    p.pModeInfo = &g_GuestPagingModeInfo[GUEST_PAGING_LEGACY];
    auto* t = (ShadowTable*)LookasideAlloc(&pc.TableList);
    t->pNodes = ShadowTableTreeCreate(p.pModeInfo->uLevelCount, GB4);
    pc.auLiveTables[p.pModeInfo->uLevelCount]++;
    t->uLevel = p.pModeInfo->uLevelCount;
    t->uModeKey = MODE_KEY_SOFTWARE;
    t->uGuestAddr = SHADOW_NO_GUEST_TABLE;
    t->uFlags = SHADOW_NO_HANDLER;
    t->pModeInfo = p.pModeInfo;
    t->pMode = p.pMode;
    // Linked to itself only: the root joins none of the cache's lists, so the reclaim passes do
    // not meet it.
    ListInit(&t->Link);
    return t;
}

} // namespace

u32 PagingCacheIsAvailable() { return 1; }

void PagingCacheInit()
{
    PagingCacheState& pc = MonState.PagingCache;
    pc.ReclaimQuarter = {PagingCacheReclaimQuarter, 0, {}};
    pc.ReclaimIdle = {PagingCacheReclaimIdle, 0, {}};
    DmmRegisterGcHandler(&pc.ReclaimQuarter, 0);
    DmmRegisterGcHandler(&pc.ReclaimIdle, 0);
    LookasideInit(&pc.TableList, sizeof(ShadowTable), LIST_SHADOW_TABLES, nullptr, TABLE_LIST_OBJECTS,
                  LOOKASIDE_ZERO_OBJECTS, DMM_POOL_GENERAL, 8);
    InitGuestPagingModePae();
    InitGuestPagingModeLegacy();
    InitGuestPagingModeLong();
    ShadowFillInit();
    memset(pc.apIdentity, 0, sizeof pc.apIdentity);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        ShadowTable* t = CreateInitialRoot(v);
        pc.Vcpu[v].pHomeRoot = t;
        ShadowTreeCreateContext(t->pNodes, 0);
        pc.Vcpu[v].pCurrentRoot = t;
    }
    // Also wipes the counts CreateInitialRoot has just raised, so the reclaim quotas start from
    // zero.
    memset(pc.auLiveTables, 0, sizeof pc.auLiveTables);
    RSpinLockInit(&pc.PagingCacheLock);
    ListInit(&pc.Roots);
    ListInit(&pc.Directories);
    ListInit(&pc.Leaves);
    ListInit(&pc.Release);
    u32 osType = (u32)MonState.Param.iOsType & 0xFFFF;
    u32 scheme = DefaultInvlpgScheme(osType);
    if (LogLevelOn(2))
        OutputToLog(2, "Invlpg scheme is %u for os_type = %u", scheme, osType);
    // The computed scheme is only the default handed to the flag lookup, so the value stored can
    // differ from the one logged.
    pc.uInvlpgScheme = SystemFlagGetU32("kernel.paging.invlpg", scheme);
}

// Replaces the home root only; pCurrentRoot stays as it was, while CreateInitialRoot sets the
// VCPU's mode to legacy.
void PagingCacheCreateIdentityRoot(u32 vcpu)
{
    ShadowTable* t = CreateInitialRoot(vcpu);
    MonState.PagingCache.Vcpu[vcpu].pHomeRoot = t;
    ShadowTreeCreateContext(t->pNodes, 0);
}

} // namespace Mon
