// The identity mapping while guest paging is off: guest-physical memory
// mapped one to one into the VCPU's home root, one shared level-1 table per
// 4 MB region, filled a page at a time.
#include "Diag.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/PagingMonitor.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/MonStateShare.h"
#include "Core/Pool/Lookaside.h"

#define MON_SOURCE_FILE "Core\\PagingCache"

namespace Mon {

namespace {

// A region is 1024 pages: page 0x1234 lies in region 4, at index 0x234 of that region's table.
constexpr u32 REGION_PAGES_SHIFT = 10;       // 4 MB regions
constexpr u32 LAST_REGION_PAGE = 0x100400;

PagingCacheState& Pc() { return MonState.PagingCache; }

// Gets the region's table from the slot shared by all VCPUs, or builds it from the calling VCPU's
// paging mode; later callers get that table whatever their own mode. The cache lock must be held,
// since the slot, the leaf list and the live count change together.
ShadowTable* IdentityTable(u32 vcpu, u32 page)
{
    ShadowTable*& slot = Pc().apIdentity[page >> REGION_PAGES_SHIFT];
    if (slot)
        return slot;
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    auto* t = (ShadowTable*)LookasideAlloc(&Pc().TableList);
    t->uLevel = 1;
    t->uModeKey = PagingGetModeKey(vcpu);
    t->uGuestAddr = (u64)page << PAGE_SHIFT;
    t->pModeInfo = p.pModeInfo;
    t->pMode = p.pMode;
    t->pNodes = ShadowNodeRunCreate(1, p.pMode->Levels[1].uSpan);
    // Identity tables have no guest table behind them, so these flags make the consistency checks
    // pass over them, and INVLPG answers a dropped leaf here with a full local flush.
    t->uFlags = SHADOW_LARGE | SHADOW_NO_HANDLER;
    ListInsertTail(&Pc().Leaves, &t->Link);
    Pc().auLiveTables[1]++;
    slot = t;
    return t;
}

// Both entries of the page under the lock; the status.
u32 MapLocked(u32 vcpu, u64 linear, u32 page, PhyMemRange* range, PhyPageInfo* info, u32 write)
{
    // Refused before the root or the table is touched, so a protected page leaves nothing half
    // made.
    if (!PhyMemPrepareGuestAccess(page, range, info, write ? 1 : 0))
        return PF_RESULT_PROT_AREA;
    ShadowTable* root = Pc().Vcpu[vcpu].pCurrentRoot;
    u32 region = page >> REGION_PAGES_SHIFT;
    // Stays true only if the directory entry and the page entry were both there already, which is
    // reported as PF_RESULT_WAS_MAPPED.
    bool both = true;
    bool pat = MonState.Param.uPatParam != 0;
    if (!ShadowTableEntryAt(root, region)) {
        both = false;
        if (page >= LAST_REGION_PAGE)
            MON_ABORT("PANIC@25.145(%x, %x)", region, page);
        ShadowTable* t = IdentityTable(vcpu, page);
        // Done before the link is made, since the table may be one that another root already
        // filled.
        ShadowTableDropMappings(t, 0);
        ShadowEntry* e = ShadowTableEntrySlot(root, region);
        MonMapRecord* records = nullptr;
        // An address in zone 1 gets no node-run records; its directory entry is still filled, with
        // mapping offset 0 for none.
        if (!MonZoneHolds(1, linear, vcpu))
            records = ShadowNodeRunInstall(1, root->pNodes, t->pNodes, linear,
                                           MON_RIGHTS_WRITABLE | MON_RIGHTS_EXECUTABLE, 1, pat ? 0x18 : 0);
        ShadowEntryFill(e, root, SHADOW_IDENTITY_ENTRY, region, records ? MonOffsetOf(records) : 0);
        ShadowEntrySetChild(e, t);
    }
    ShadowTable* t = ShadowTableEntryAt(root, region)->pChild;
    u32 index = page & 0x3FF;
    if (!ShadowTableEntryAt(t, index)) {
        both = false;
        if (MonZoneHolds(0, linear, vcpu))
            MON_ABORT("PANIC@39.9(%#p)", (void*)linear);
        ShadowEntry* e = ShadowTableEntrySlot(t, index);
        const u32 flags = PhyPageFlags(info);
        u32 writable = (flags & PHY_PAGE_WP_MASK) && !(flags & PHY_PAGE_NO_ACCESS) ? 0 : 1;
        u64 extra = pat && !(flags & 0x100) ? 0x98 : 0;
        // The global bit is left out only for a software-mode table while uReRingComp is set.
        if (!(t->uModeKey & MODE_KEY_SOFTWARE) || MonState.Param.uReRingComp == 0)
            extra |= MON_PTE_G;
        volatile u64* pte =
            PagingMonitorMapGuestPage(t->pNodes, page, linear, writable | MON_RIGHTS_EXECUTABLE, 1, extra);
        // Without a PTE the slot stays empty, so a later call for the page tries again.
        if (pte) {
            ShadowEntryFill(e, t, SHADOW_IDENTITY_ENTRY, index, MonOffsetOf(pte));
            ShadowEntrySetPage(e, page, info);
        }
    }
    return both ? PF_RESULT_WAS_MAPPED : PF_RESULT_SUCCESSFUL;
}

} // namespace

u32 PagingCacheMapIdentity(u64 linear, u32* guestPage, u32 write)
{
    u32 vcpu = GetCurrentVcpuNumber();
    // The page number is wrapped by the guest's mask and handed back before any check, so the
    // caller has it on failure too.
    u32 page = (u32)(linear >> PAGE_SHIFT) & GuestPageNumberMask();
    *guestPage = page;
    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange)
        return PF_RESULT_INVALID_PHY_MEM;
    // The swap page is pinned before the cache lock is taken and let go after it is released, so
    // it stays locked for as long as the mapping is being made.
    u32 swap = PhyMemGetSwapIdx(page, range);
    bool pinned = swap != PHY_NO_PAGE && PpLockSwapPage(swap, 0) != PHY_NO_HOST_PAGE;
    // Looked up afresh after the pin, so that the page info and the mapping rest on the range as
    // it is now; if it is gone, the pin is undone first.
    range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange) {
        if (pinned)
            PpUnlockSwapPage(swap, 0);
        return PF_RESULT_INVALID_PHY_MEM;
    }
    PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(1720));
    u32 status = MapLocked(vcpu, linear, page, range, info, write);
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(1802));
    if (pinned)
        PpUnlockSwapPage(swap, 0);
    return status;
}

} // namespace Mon
