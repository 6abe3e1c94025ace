// Shadow paging consistency checks: a failed one is an internal
// inconsistency and ends in the abort path with the values that disagree.
#include "Core/Paging/PagingDebug.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/ShadowFill.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/MonStateShare.h"

#define MON_SOURCE_FILE "Core\\PagingDebug"

namespace Mon {

namespace {

constexpr u32 CHECK_NUMBER_TREE = 85;
constexpr u32 CHECK_PROTECTION_FLAGS = PHY_PAGE_NO_ACCESS | PHY_PAGE_WRITE_PROTECT | 0x1000;
// Accessed and dirty bits, and bits above the physical frame, may change
// under a shadow entry.
constexpr u64 COMPARE_MASK_8 = 0xFFFFFFF9Full;
constexpr u64 COMPARE_MASK_4 = 0xFFFFFF9Full;

bool ChecksOn() { return MonState.Param.bVmAssert >= PAGING_CHECK_LEVEL; }

bool Skipped(const ShadowTable* t) { return !t || (t->uFlags & (SHADOW_DIRTY | SHADOW_LARGE)); }

void CheckWatch(ShadowTable* t, u32 number)
{
    u32 page = (u32)(t->uGuestAddr >> PAGE_SHIFT);
    // The table's own key: a table is registered under the key it was
    // built with.
    PhyPageHandler* h = PhyMemFindPageHandler(page, t->uLevel, t->uModeKey, (u32)(t->uGuestAddr & (PAGE_SIZE - 1)));
    if (!h)
        MON_ABORT("PANIC@39.101(%x %x %x)", page, t->uModeKey, number);
    if (!(h->uOption & PHY_HANDLER_ARMED))
        MON_ABORT("PANIC@39.102(%x %x)", h->uOption, number);
    if (!(GetPhyPageInfo(page)->uFlags & CHECK_PROTECTION_FLAGS))
        MON_ABORT("PANIC@39.103 %x", number);
}

void CheckTree(ShadowTable* t)
{
    if (Skipped(t))
        return;
    // Tables without a watched guest table (identity tables, tables of
    // guest tables outside guest memory) mirror nothing to compare.
    if (t->uFlags & SHADOW_NO_HANDLER)
        return;
    CheckWatch(t, CHECK_NUMBER_TREE);
    bool wide = t->pModeInfo->uEntrySize == 8;
    u64 mask = wide ? COMPARE_MASK_8 : COMPARE_MASK_4;
    for (ShadowEntry* e = t->pEntries; e; e = e->pOwnerNext) {
        u32 index = ShadowEntryIndex(e);
        u64 live = ShadowReadGuestEntry(t, index, SHADOW_READ_REVALIDATE);
        if ((live & mask) != (e->uGuestEntry & mask)) {
            u32 page = (u32)(t->uGuestAddr >> PAGE_SHIFT);
            if (wide)
                MON_ABORT("PANIC@39.2(%u,%p,%x,%x,%I64x,%I64x)", t->uLevel, t, page, index,
                          (unsigned long long)e->uGuestEntry, (unsigned long long)live);
            MON_ABORT("PANIC@39.2(%x,%p,%x,%x,%I64x,%x)", t->uLevel, t, page, index, (unsigned long long)e->uGuestEntry,
                      (u32)live);
        }
        if (t->uLevel > 1)
            CheckTree(e->pChild);
    }
}

} // namespace

void PagingCheckCurrentRoot()
{
    if (!ChecksOn())
        return;
    const VcpuPagingState& p = MonState.PagingCache.Vcpu[GetCurrentVcpuNumber()];
    ShadowTable* root = p.pCurrentRoot;
    if (!root || root == p.pHomeRoot)
        return;
    CheckTree(root);
}

void PagingCheckTable(ShadowTable* t) { CheckTree(t); }

void PagingCheckTableWatch(ShadowTable* t, u32 number)
{
    if (!Skipped(t))
        CheckWatch(t, number);
}

void PagingCheckIndexFree(ShadowTable* t, u32 index)
{
    if (!ChecksOn())
        return;
    for (const ShadowEntry* e = t->pEntries; e; e = e->pOwnerNext)
        if (ShadowEntryIndex(e) == index)
            MON_ABORT("PANIC@39.5 (0x%X, 0x%X", index, index);
}

} // namespace Mon
