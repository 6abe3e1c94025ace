// Flushes of the current root, freeing shadow tables (one table, every
// table not in use, the deferred release of their monitor nodes after every
// VCPU flushed its TLB), and the two reclaim handlers the page pool calls
// when it runs short.
#include "Core/Paging/Cr3Cache.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Paging/PagingDebug.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonSmp.h"
#include "Core/Paging/Paging.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Diag/TestStat.h"
#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"

// Empties shadow roots and frees shadow tables in two steps. ShadowTableFree cuts a table off from
// its parents, children and guest page and moves it to the Release list; PagingCacheReleaseDead
// then flushes every TLB and gives back the monitor nodes. Reclaim and PagingCacheFreeAll run both
// steps, while the flush functions only drop a root's mappings. All of it works on
// MonState.PagingCache, where each VCPU's current and home root decide what has to stay.
// ShadowTableFree and PagingCacheFreeAll take no lock themselves.
#define MON_SOURCE_FILE "Core\\PagingCache"

namespace Mon {

namespace {

PagingCacheState& Pc() { return MonState.PagingCache; }

ShadowTable* TableOfLink(ListLink* link) { return LIST_ELEMENT(link, ShadowTable, Link); }

bool InUse(const ShadowTable* t)
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        if (Pc().Vcpu[v].pCurrentRoot == t || Pc().Vcpu[v].pHomeRoot == t)
            return true;
    return false;
}

// The mask is one less than the entry count: a mask of 511 with 8-byte entries gives 512 * 8 =
// 4096 bytes.
u32 TableBytes(const ShadowTable* t)
{
    return (t->pMode->Levels[t->uLevel].uIndexMask + 1) * t->pModeInfo->uEntrySize;
}

// Walks a list whose elements may leave it during the walk.
template <typename Fn> void ForEachTable(ListLink* head, Fn fn)
{
    // The successor is read before fn runs, since ShadowTableFree moves the element to Release and
    // its link then leads into that list.
    for (ListLink *l = head->pNext, *next = l->pNext; l != head; l = next, next = l->pNext)
        fn(TableOfLink(l));
}

// The tables a reclaim pass may look at: those not dead yet.
bool Reclaimable(const ShadowTable* t) { return !(t->uFlags & SHADOW_DEAD); }

// Any referencing entry of the table used since the last pass (its
// monitor directory entries' accessed bits, cleared).
bool ReferencesAccessed(ShadowTable* t)
{
    bool accessed = false;
    // No early exit on the first hit: each record's accessed bit must be cleared and each owner
    // marked, or the next pass would take old use for new.
    for (ShadowEntry* e = t->pReferences; e; e = e->pTargetNext) {
        if (e->uMapping && MonMapRecordsTestAndClearAccessed(MonAtOffset<MonMapRecord>(e->uMapping))) {
            e->pOwner->uFlags |= SHADOW_RECENT;
            accessed = true;
        }
    }
    return accessed;
}

// A PDPT's referencing entries in roots not installed since the last pass.
void DropStaleRootReferences(ShadowTable* t)
{
    for (ShadowEntry *e = t->pReferences, *next; e; e = next) {
        next = e->pTargetNext;
        if (!(e->pOwner->uFlags & SHADOW_RECENT))
            ShadowEntryDrop(e);
    }
}

bool AnyOwnerRecent(const ShadowTable* t)
{
    for (ShadowEntry* e = t->pReferences; e; e = e->pTargetNext)
        if (e->pOwner->uFlags & SHADOW_RECENT)
            return true;
    return false;
}

// An emptied root watches its guest table afresh.
void RearmRoot(ShadowTable* root)
{
    if (root->uFlags & (SHADOW_NO_HANDLER | SHADOW_LARGE) || root->uGuestAddr == SHADOW_NO_GUEST_TABLE)
        return;
    // Both callers have just dropped all mappings, so clearing the mark loses nothing.
    root->uFlags &= ~SHADOW_DIRTY;
    PhyMemClearDirtyAndEnable((u32)(root->uGuestAddr >> PAGE_SHIFT), root->uLevel, root->uModeKey,
                              (u32)(root->uGuestAddr & (PAGE_SIZE - 1)));
}

// The mode switch finds or makes the root without dropping the lock: the
// guest CR3's page is pinned first. The swap index to unpin, or
// PHY_NO_PAGE when nothing was pinned.
u32 PinCr3Page(u32 vcpu)
{
    u32 page = (u32)((GuestCr3(vcpu) & GuestPhysAddrMask()) >> PAGE_SHIFT);
    PhyMemRange* range = PhyMemFindRange(page);
    // A page in OutPhyMemRange, one without a swap index and a failed lock all give PHY_NO_PAGE,
    // which UnpinCr3Page ignores, so callers need no check.
    u32 swap = range == &OutPhyMemRange ? PHY_NO_PAGE : PhyMemGetSwapIdx(page, range);
    return swap != PHY_NO_PAGE && PpLockSwapPage(swap, 0) != PHY_NO_HOST_PAGE ? swap : PHY_NO_PAGE;
}

void UnpinCr3Page(u32 swap)
{
    if (swap != PHY_NO_PAGE)
        PpUnlockSwapPage(swap, 0);
}

MonitorContext* RootContextOf(ShadowTable* root) { return ShadowTreeContext(root->pNodes); }

// The order leaves, directories, roots matters: the leaf pass marks the owners in use, and the
// directory pass tests the roots' marks before the root pass clears them. With quarter set, tables
// go in list order whether used or not, up to the quota; otherwise only those without recent use
// go.
void Reclaim(bool quarter)
{
    PagingCacheState& pc = Pc();
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(3004));
    // Fixed per level before anything is freed, and rounded down: 10 live tables allow 2, and 3
    // allow none. A refused free does not count.
    u32 quota[5], freed[5] = {};
    for (u32 l = 0; l < 5; l++)
        quota[l] = pc.auLiveTables[l] / 4;
    auto freeCounted = [&](ShadowTable* t) {
        if (freed[t->uLevel] < quota[t->uLevel] && ShadowTableFree(t) == 0)
            freed[t->uLevel]++;
    };
    ForEachTable(&pc.Leaves, [&](ShadowTable* t) {
        if (!Reclaimable(t))
            return;
        bool accessed = ReferencesAccessed(t);
        if (quarter)
            freeCounted(t);
        else if (!accessed)
            ShadowTableFree(t);
    });
    ForEachTable(&pc.Directories, [&](ShadowTable* t) {
        if (!Reclaimable(t))
            return;
        if (t->uFlags & SHADOW_ROOT)
            MON_ABORT("PANIC@39.16(%p %x %x)", t, t->uLevel, t->uModeKey);
        bool recent = t->uFlags & SHADOW_RECENT;
        t->uFlags &= ~SHADOW_RECENT;
        // Once the stale references are gone, a reference left on a level 3 table comes from a
        // recent root, and AnyOwnerRecent keeps the table for it.
        if (t->uLevel == 3)
            DropStaleRootReferences(t);
        if (quarter)
            freeCounted(t);
        else if (!recent && !(t->uLevel == 3 && AnyOwnerRecent(t)))
            ShadowTableFree(t);
    });
    ForEachTable(&pc.Roots, [&](ShadowTable* t) {
        if (!Reclaimable(t))
            return;
        if (!(t->uFlags & SHADOW_ROOT))
            MON_ABORT("PANIC@39.17(%p %x %x)", t, t->uLevel, t->uModeKey);
        bool recent = t->uFlags & SHADOW_RECENT;
        t->uFlags &= ~SHADOW_RECENT;
        if (quarter)
            freeCounted(t);
        else if (!recent)
            ShadowTableFree(t);
    });
    PagingCacheReleaseDead();
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(3120));
}

} // namespace

void PagingCacheFlushCurrentRoot()
{
    u32 vcpu = GetCurrentVcpuNumber();
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2718));
    TestStatCr4GlobalChange();
    ShadowTable* root = Pc().Vcpu[vcpu].pCurrentRoot;
    // A root without a guest table has nothing to check its entries against, so it is emptied
    // entirely.
    ShadowTableDropMappings(root, root->uGuestAddr == SHADOW_NO_GUEST_TABLE);
    PagingCheckCurrentRoot();
    PagingRevalidateRootCodePages(1, root);
    PagingFlushLocalTlbs();
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2745));
    LinPhysCacheFlush(vcpu);
}

void PagingCacheResyncCurrentRoot(u32 vcpu)
{
    const u32 pin = PinCr3Page(vcpu);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2771));
    PagingCacheSwitchMode(vcpu);
    ShadowTable* root = Pc().Vcpu[vcpu].pCurrentRoot;
    ShadowTableDropMappings(root, 1);
    RearmRoot(root);
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2790));
    UnpinCr3Page(pin);
    LinPhysCacheFlush(vcpu);
}

void PagingFlushShadowRoot(ShadowTable* root, u32 full)
{
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2800));
    if (!root)
        root = Pc().Vcpu[GetCurrentVcpuNumber()].pCurrentRoot;
    ShadowTableDropMappings(root, full || root->uGuestAddr == SHADOW_NO_GUEST_TABLE);
    if (full)
        RearmRoot(root);
    else
        PagingCheckCurrentRoot();
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2822));
}

// Returns 0 once the table is on Release, 1 when a VCPU has it installed and 2 for a root in the
// CR3 cache; on 1 and 2 nothing has changed. After 0 the nodes and the record stay allocated until
// PagingCacheReleaseDead runs.
u32 ShadowTableFree(ShadowTable* t)
{
    if (InUse(t))
        return 1;
    if ((t->uFlags & SHADOW_ROOT) && Cr3CacheIsCached(t->uGuestAddr))
        return 2;
    // Both loops end only because ShadowEntryDrop takes the entry off its lists. The parents'
    // entries go first, which closes the way into the table.
    while (t->pReferences)
        ShadowEntryDrop(t->pReferences);
    while (t->pEntries)
        ShadowEntryDrop(t->pEntries);
    RootLowMadDestroy(t);
    u32 page = (u32)(t->uGuestAddr >> PAGE_SHIFT);
    if (!(t->uFlags & SHADOW_NO_HANDLER)) {
        PhyMemUnregisterPageHandler(page, t->uLevel, t->uModeKey, (u32)(t->uGuestAddr & (PAGE_SIZE - 1)),
                                    TableBytes(t));
        if (!(t->uFlags & SHADOW_LARGE)) {
            u32 swap = PhyMemGetSwapIdx(page, nullptr);
            if (swap != PHY_NO_PAGE)
                PpUnlockSwapPage(swap, 0);
        }
    } else {
        // One slot per 4 MB: 0x00C00000 gives slot 3, but so does 0x100C00000. The comparison
        // keeps a slot that belongs to another table.
        ShadowTable*& slot = Pc().apIdentity[(t->uGuestAddr >> 22) & 1023];
        if (slot == t)
            slot = nullptr;
    }
    ListRemove(&t->Link);
    Pc().auLiveTables[t->uLevel]--;
    // The entries are already dropped, so their chunks can go at once. The nodes must wait, as a
    // TLB may still hold translations made through them.
    for (ShadowEntry*& chunk : t->apEntryPages) {
        if (chunk)
            DmmFreePage(chunk);
        chunk = nullptr;
    }
    ListInsertTail(&Pc().Release, &t->Link);
    t->uFlags |= SHADOW_DEAD;
    return 0;
}

void PagingCacheReleaseDead()
{
    PagingCacheState& pc = Pc();
    if (ListIsEmpty(&pc.Release))
        return;
    // Must precede the frees, or a processor could still walk nodes already handed out again. One
    // flush serves the whole list.
    PagingFlushAllTlbs();
    ForEachTable(&pc.Release, [](ShadowTable* t) {
        ListRemove(&t->Link);
        if (t->uFlags & SHADOW_ROOT) {
            ShadowTreeDestroyContext(t->pNodes);
            ShadowTableTreeFree(t->pNodes);
        } else {
            ShadowNodeRunFree(t->pNodes);
        }
        LookasideFree(t);
    });
}

void PagingCacheFreeAll()
{
    PagingCacheState& pc = Pc();
    // Comes first because ShadowTableFree refuses cached roots. Installed roots still stay, but
    // lose their references to the directories and leaves freed below.
    Cr3CacheFlush();
    ForEachTable(&pc.Roots, [](ShadowTable* t) { ShadowTableFree(t); });
    ForEachTable(&pc.Directories, [](ShadowTable* t) { ShadowTableFree(t); });
    ForEachTable(&pc.Leaves, [](ShadowTable* t) { ShadowTableFree(t); });
    PagingCacheReleaseDead();
}

void PagingCacheReclaimQuarter(u64) { Reclaim(true); }
void PagingCacheReclaimIdle(u64) { Reclaim(false); }

// The guest runs on the user view of its root under hardware assistance,
// the monitor on the supervisor view: only the user view loses the MADs,
// so the monitor keeps its own mappings. Called on a software-mode VCPU,
// the monitor could be running on the user view itself.
void PagingCacheUnmapModeMads(u32 vcpu)
{
    if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST))
        (AbortRaw)(MON_SOURCE_FILE, __LINE__, nullptr);
    const u32 pin = PinCr3Page(vcpu);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2860));
    // Has to come before PagingCacheFreeAll, which spares installed roots: the root switched to
    // stays, and the one left behind can go.
    PagingCacheSwitchMode(vcpu);
    PagingCacheFreeAll();
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    MonLinSpaceUnmapAllMads(RootContextOf(p.pCurrentRoot), MON_VIEW_USER);
    ShadowTreeRemoveMonitorAreas(RootContextOf(p.pCurrentRoot));
    if (p.pHomeRoot != p.pCurrentRoot)
        ShadowTreeRemoveMonitorAreas(RootContextOf(p.pHomeRoot));
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2889));
    UnpinCr3Page(pin);
}

void PagingCacheMapModeMads(u32 vcpu)
{
    const u32 pin = PinCr3Page(vcpu);
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2900));
    // The home root is made complete again before the switch, which may install it.
    MonitorContext* home = RootContextOf(Pc().Vcpu[vcpu].pHomeRoot);
    ShadowTreeAddMonitorAreas(home);
    MonLinSpaceMapAllMads(home, MON_VIEW_BOTH);
    PagingCacheSwitchMode(vcpu);
    PagingCacheFreeAll();
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2917));
    UnpinCr3Page(pin);
}

} // namespace Mon
