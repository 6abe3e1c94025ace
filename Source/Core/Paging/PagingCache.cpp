// The shadow page cache: lookup and creation of shadow tables, their
// entries, the fill of directory and leaf entries, the shadow page-fault
// handler, the guest CR3 load and the paging-mode switch.
#include "Core/Paging/PagingCache.h"
#include "Ca/Ziva.h"
#include "Core/Paging/Cr3Cache.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Paging/PagingDebug.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/Paging.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/ShadowFill.h"
#include "Core/Paging/PagingMonitor.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Diag/TestStat.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"
#include "Core/Pool/Dmm.h"

// Builds shadow page tables that mirror the guest's paging structures and keeps them in step with
// the guest. A page fault walks down from the VCPU's current root, and the paging mode's step
// functions fill what is missing, creating, linking and mapping as they go. Shadow entries sit on
// two chains, their owner's and their target's, so they can be found from the table or from the
// guest page. Tables marked stale by guest writes are compared again at a CR3 load or before
// linking. The paging cache lock guards this state, and waits for swapped-out pages happen with it
// released.
#define MON_SOURCE_FILE "Core\\PagingCache"

namespace Mon {

namespace {

constexpr u64 GB4 = 0x100000000ull;
constexpr u32 HANDLER_WATCH_FLAGS = 0x22;   // writes and direct-access preparation

PagingCacheState& Pc() { return MonState.PagingCache; }
u32 Vcpu() { return GetCurrentVcpuNumber(); }
VcpuPagingState& My() { return Pc().Vcpu[Vcpu()]; }

bool NestedPaging(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_NESTED_PAGING) != 0; }
bool HwAssisted(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) != 0; }

u32 GuestPageOf(u64 entry) { return (u32)((entry & GPTE_FRAME) >> PAGE_SHIFT) & GuestPageNumberMask(); }

void FlushGuestTlbAll()
{
    if (GuestTlbFlushOps && GuestTlbFlushOps->FlushAll)
        GuestTlbFlushOps->FlushAll();
}

// A current or home root is kept off the Roots list; PagingInstallRoot uses this test to move
// roots on and off it.
bool IsAnyVcpuCurrentOrHome(const ShadowTable* t)
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        if (Pc().Vcpu[v].pCurrentRoot == t || Pc().Vcpu[v].pHomeRoot == t)
            return true;
    return false;
}

u32 CacheBits(u64 entry, u64 mask, const PhyPageInfo* info)
{
    // Guest caching bits are passed on just when the PAT parameter is set and the page is not
    // flagged against it. A null info skips the page test, as for directory entries.
    if (!MonState.Param.uPatParam || (info && (PhyPageFlags(info) & 0x100)))
        return 0;
    return (u32)(entry & mask);
}

bool RingCompressed(const ShadowTable* t)
{
    // Under ring compression the user and global bits of the guest's entry are not carried into
    // the leaf; ShadowTableMapPage maps such pages as user pages.
    return (t->uModeKey & MODE_KEY_SOFTWARE) && MonState.Param.uReRingComp != 0;
}

} // namespace

// Per VCPU, the linear page address combined with the access bits of the last fault that ended in
// PF_RESULT_PROT_AREA, or all ones when there is none.
volatile u64 ShadowFaultKey[MAX_VCPUS];

// --- the lock ------------------------------------------------------------------

void PagingCacheLockAcquire(const char* site) { RSpinLockAcquire(&Pc().PagingCacheLock, site); }
void PagingCacheLockRelease(const char* site) { RSpinLockRelease(&Pc().PagingCacheLock, site); }

bool PagingCacheLockHeld()
{
    // Also true while spin locks are inactive, so callers that check it can run before then
    // without taking the lock. Otherwise it asks whether this VCPU holds the lock, at whatever
    // nesting depth.
    return !SpinLocksActive() || Pc().PagingCacheLock.Nesting[Vcpu()].uCount > 0;
}

// --- entries -------------------------------------------------------------------

ShadowEntry* ShadowTableEntrySlot(ShadowTable* t, u32 index)
{
    // Entry pages are allocated on first use, so a sparsely used table costs little memory.
    ShadowEntry*& chunk = t->apEntryPages[index / SHADOW_ENTRIES_PER_PAGE];
    if (!chunk) {
        auto* page = (ShadowEntry*)DmmAllocPage(DMM_POOL_GENERAL);
        // Zeroing matters: a guest entry of 0 is what marks a slot as free to ShadowTableEntryAt.
        memset(page, 0, PAGE_SIZE);
        chunk = page;
    }
    return &chunk[index % SHADOW_ENTRIES_PER_PAGE];
}

namespace {

void PushChain(ShadowEntry** head, ShadowEntry* e)
{
    e->pTargetPrev = nullptr;
    e->pTargetNext = *head;
    if (*head)
        (*head)->pTargetPrev = e;
    *head = e;
}

} // namespace

void ShadowEntryFill(ShadowEntry* e, ShadowTable* owner, u64 guestEntry, u32 index, u32 mapping)
{
    // Callers follow up with ShadowEntrySetChild or ShadowEntrySetPage, because ShadowEntryDrop
    // unlinks the entry from its target's chain as well. A mapping of 0 means there is nothing to
    // undo in the processor's tables.
    e->uGuestEntry = guestEntry;
    e->pOwner = owner;
    e->uMapping = mapping;
    // The index lives in the upper half of the word: index 5 is stored as 0x50000.
    e->uIndexWord = index << 16;
    e->pOwnerPrev = nullptr;
    e->pOwnerNext = owner->pEntries;
    if (owner->pEntries)
        owner->pEntries->pOwnerPrev = e;
    owner->pEntries = e;
}

void ShadowEntrySetChild(ShadowEntry* e, ShadowTable* child)
{
    e->pChild = child;
    PushChain(&child->pReferences, e);
}

void ShadowEntrySetPage(ShadowEntry* e, u32 page, PhyPageInfo* info)
{
    e->uGuestPage = page;
    // The page keeps its chain head as an offset, so the push works on a local pointer and the new
    // head is written back as an offset.
    ShadowEntry* first = MonAtOffset<ShadowEntry>(info->uMapChain);
    PushChain(&first, e);
    info->uMapChain = MonOffsetOf(e);
}

ShadowEntry* ShadowTableEntryAt(ShadowTable* t, u32 index)
{
    ShadowEntry* chunk = t->apEntryPages[(index / SHADOW_ENTRIES_PER_PAGE) % SHADOW_ENTRY_PAGES];
    if (!chunk)
        return nullptr;
    ShadowEntry* e = &chunk[index % SHADOW_ENTRIES_PER_PAGE];
    // A null result covers both a chunk that was never allocated and a slot that is free.
    return e->uGuestEntry ? e : nullptr;
}

void ShadowEntryDrop(ShadowEntry* e)
{
    // Undoes the mapping, frees the slot and takes the entry off both chains. The child table or
    // guest page stays; only the link to it goes. A caller walking the owner's list must save the
    // next entry first, as the links are cleared at the end.
    ShadowTable* owner = e->pOwner;
    bool leaf = owner->uLevel == 1;
    if (e->uMapping) {
        if (leaf) {
            auto* pte = MonAtOffset<volatile u64>(e->uMapping);
            // The PTE's state is collected before clearing, or what the processor recorded in it
            // would be lost.
            PhyMemHarvestPteBits((u32)e->uGuestPage, pte);
            MonPteClear(pte);
        } else {
            MonMapRecordsUndo(MonAtOffset<MonMapRecord>(e->uMapping));
        }
    }
    e->uGuestEntry = 0;
    e->uMapping = 0;
    if (e->pOwnerPrev)
        e->pOwnerPrev->pOwnerNext = e->pOwnerNext;
    else
        owner->pEntries = e->pOwnerNext;
    if (e->pOwnerNext)
        e->pOwnerNext->pOwnerPrev = e->pOwnerPrev;
    if (e->pTargetNext)
        e->pTargetNext->pTargetPrev = e->pTargetPrev;
    // Without a predecessor the entry is the head of its target's chain, so the head must move: in
    // the page info for a leaf, in the child table for a directory entry.
    if (e->pTargetPrev) {
        e->pTargetPrev->pTargetNext = e->pTargetNext;
    } else if (leaf) {
        GetPhyPageInfo((u32)e->uGuestPage)->uMapChain = e->pTargetNext ? MonOffsetOf(e->pTargetNext) : 0;
    } else {
        e->pChild->pReferences = e->pTargetNext;
    }
    e->pOwnerPrev = e->pOwnerNext = e->pTargetPrev = e->pTargetNext = nullptr;
}

// --- mode key ---------------------------------------------------------------------

u32 PagingGetModeKey(u32 vcpu)
{
    // The key is part of a table's identity. One guest table used with CR0.WP on and then off gets
    // two shadow tables, since the rights of their entries differ.
    u64 cr0 = GuestCr0(vcpu), cr4 = GuestCr4(vcpu), efer = GuestEfer(vcpu);
    u32 key = HwAssisted(vcpu) ? 0 : MODE_KEY_SOFTWARE;
    key |= (cr0 & GUEST_CR0_PG) ? MODE_KEY_PG : 0;
    key |= (cr0 & GUEST_CR0_WP) ? MODE_KEY_WP : 0;
    key |= (efer & GUEST_EFER_NXE) ? MODE_KEY_NXE : 0;
    key |= (efer & GUEST_EFER_LMA) ? MODE_KEY_LMA : 0;
    key |= (cr4 & GUEST_CR4_PSE) ? MODE_KEY_PSE : 0;
    key |= (cr4 & GUEST_CR4_PAE) ? MODE_KEY_PAE : 0;
    return key;
}

// --- creation -----------------------------------------------------------------------

namespace {

u32 TableBytes(u32 level, const GuestPagingMode* mode, const GuestPagingModeInfo* info)
{
    // The bytes of guest memory the table covers, for the write watch: a legacy table of 1024
    // entries of 4 bytes gives 4096, a PAE top table of 4 entries of 8 bytes gives 32.
    return (mode->Levels[level].uIndexMask + 1) * info->uEntrySize;
}

ShadowTable* CreateTable(u32 level, u32 key, u64 guestAddr, u32 flags)
{
    // Takes the paging mode from the current VCPU, so PagingCacheSwitchMode must set pMode and
    // pModeInfo before it asks for a root.
    VcpuPagingState& p = My();
    auto* t = (ShadowTable*)LookasideAlloc(&Pc().TableList);
    t->uLevel = level;
    t->uModeKey = key;
    t->uGuestAddr = guestAddr;
    t->pModeInfo = p.pModeInfo;
    t->pMode = p.pMode;
    // The top level of the current mode decides what a root is: level 2 is a root in legacy paging
    // but a directory in PAE. Roots get a whole tree with a monitor context, lower tables just a
    // run of nodes that is later installed into a parent.
    if (level == p.pModeInfo->uLevelCount) {
        t->uFlags |= flags | SHADOW_ROOT;
        t->pNodes = ShadowTableTreeCreate(level, GB4);
        ShadowTreeCreateContext(t->pNodes, (key & MODE_KEY_SOFTWARE) ? 0 : 1);
        if (key & MODE_KEY_SOFTWARE)
            RootLowMadCreate(t, Vcpu());
        ListInsertTail(&Pc().Roots, &t->Link);
    } else {
        t->uFlags |= flags & ~SHADOW_ROOT;
        t->pNodes = ShadowNodeRunCreate(level, p.pMode->Levels[level].uSpan);
        ListInsertTail(level == 1 ? &Pc().Leaves : &Pc().Directories, &t->Link);
    }
    Pc().auLiveTables[level]++;
    return t;
}

} // namespace

ShadowTable* ShadowTableFindOrCreate(u32 level, u64 guestTable, u32 flags, u32 offset, u32* retry)
{
    u32 vcpu = Vcpu();
    u32 key = PagingGetModeKey(vcpu);
    u32 page = (u32)(guestTable >> PAGE_SHIFT);
    *retry = 0;
    PhyMemRange* range = PhyMemFindRange(page);
    // A guest table outside guest memory cannot be watched: its shadow is
    // made anew and reads all ones.
    if (range == &OutPhyMemRange)
        return CreateTable(level, key, guestTable, flags | SHADOW_NO_HANDLER);

    // A guest table in swappable memory must stay resident while it is shadowed, so its page is
    // locked before the table is created.
    u32 swap = PhyMemGetSwapIdx(page, range);
    bool pinned = false;
    // At most two passes. If the page cannot be locked at once, the lock is released to wait for
    // it, and the second pass looks again because another VCPU may have created the table
    // meanwhile.
    for (u32 pass = 0;; pass++) {
        if (u64 found = PhyMemGetPageHandlerContext(page, level, key, offset)) {
            // The table found has its own pin, so the one taken while waiting is given back.
            if (pinned)
                PpUnlockSwapPage(swap, 0);
            auto* t = (ShadowTable*)(uptr)found;
            return t;
        }
        if (pass > 0 || swap == PHY_NO_PAGE)
            break;
        if (PpLockSwapPage(swap, 1) != PHY_NO_HOST_PAGE) {
            pinned = true;
            break;
        }
        // The page must come in first: wait for it without the lock.
        PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(1372));
        // Since the lock was released, what the caller read under it may be out of date; retry
        // tells it to start over, even though a table is returned.
        pinned = PpLockSwapPage(swap, 0) != PHY_NO_HOST_PAGE;
        *retry = 1;
        PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(1378));
    }
    // The created table keeps the pin of its guest page until it is freed.
    ShadowTable* t = CreateTable(level, key, guestTable, flags);
    // Registering does two jobs: it reports guest writes to PagingTableWriteHandler, and it lets
    // the next lookup with the same page, level, key and offset find this table. The offset
    // separates several PAE top tables within one page.
    PhyMemRegisterPageHandler(page, level, key, HANDLER_WATCH_FLAGS, PagingTableWriteHandler, (u64)(uptr)t,
                              PHY_HANDLER_ARMED, offset, TableBytes(level, t->pMode, t->pModeInfo));
    return t;
}

ShadowTable* ShadowTableFindOrCreatePage(u32 level, u32 guestPage, u32* retry)
{
    return ShadowTableFindOrCreate(level, (u64)guestPage << PAGE_SHIFT, 0, 0, retry);
}

ShadowTable* ShadowTableFindOrCreateLarge(u32 level, u32 guestPage, u64 pde)
{
    u32 vcpu = Vcpu();
    // A large page has no guest page table, so one is made up from its frame. The caching and
    // global bits of the directory entry join the key, since two entries with the same frame but
    // different caching need different leaves; the access rights travel with the parent's link
    // instead.
    u32 key = PagingGetModeKey(vcpu) | MODE_KEY_LARGE;
    key |= (pde & GPTE_PWT) ? MODE_KEY_LARGE_PWT : 0;
    key |= (pde & GPTE_PCD) ? MODE_KEY_LARGE_PCD : 0;
    key |= (pde & GPTE_G) ? MODE_KEY_LARGE_G : 0;
    key |= (pde & GPTE_PDE_PAT) ? MODE_KEY_LARGE_PAT : 0;
    u64 found = PhyMemGetPageHandlerContext(guestPage, level, key, 0);
    if (found) {
        auto* t = (ShadowTable*)(uptr)found;
        return t;
    }
    bool backed = PhyMemFindRange(guestPage) != &OutPhyMemRange;
    ShadowTable* t = CreateTable(level, key, (u64)guestPage << PAGE_SHIFT, backed ? SHADOW_LARGE : SHADOW_LARGE | SHADOW_NO_HANDLER);
    // Registered without a handler or watch flags, purely so that the lookup above can find it:
    // there is no guest table here whose writes matter.
    if (backed)
        PhyMemRegisterPageHandler(guestPage, level, key, 0, nullptr, (u64)(uptr)t, 0, 0,
                                  TableBytes(level, t->pMode, t->pModeInfo));
    return t;
}

// --- linking and mapping ---------------------------------------------------------

u32 ShadowTableLinkChild(u32 childLevel, ShadowTable* parent, ShadowTable* child, u64 linear, u64 guestEntry,
                         u32 writable, u32 index)
{
    u32 vcpu = Vcpu();
    // Guest mappings must not cover the monitor's own zone. PagingCacheHandleFault turns such
    // addresses away earlier, so reaching this point with one is fatal.
    if (MonZoneHolds(0, linear, vcpu))
        MON_ABORT("PANIC@39.7(%#p)", (void*)linear);
    if (childLevel == 0)
        MON_ABORT("PANIC@39.5");
    // A stale child is brought up to date before it becomes reachable, so the new parent need not
    // carry a mark for it.
    ShadowTableDropMappings(child, 0);
    PagingCheckIndexFree(parent, index);
    ShadowEntry* e = ShadowTableEntrySlot(parent, index);
    u32 rights = (writable ? MON_RIGHTS_WRITABLE : 0) | ((guestEntry & GPTE_NX) ? 0 : MON_RIGHTS_EXECUTABLE);
    // A PAE top-level entry has no user bit, so it is treated as open to user access and the lower
    // levels decide.
    bool paePdpte = childLevel == 2 && parent->pModeInfo->uMode == GUEST_PAGING_PAE;
    u32 user = paePdpte || (guestEntry & GPTE_US) ? 1 : 0;
    u32 cache = CacheBits(guestEntry, GPTE_PWT | GPTE_PCD, nullptr);
    if (childLevel >= 3 && (guestEntry & GPTE_NX)) {
        if (!Pc().bPml4NxLogged) {
            Pc().bPml4NxLogged = 1;
            OutputToLog(0, "PANIC@314.15(%u,0x%zx,0x%I64x)", childLevel, (size_t)linear, (unsigned long long)guestEntry);
        }
        guestEntry &= ~GPTE_NX;
        rights |= MON_RIGHTS_EXECUTABLE;
    }
    MonMapRecord* records = nullptr;
    // For a page table in zone 1 nothing is installed, yet the entry is still recorded, with
    // mapping 0, so that dropping it later has nothing to undo.
    if (!(childLevel == 1 && MonZoneHolds(1, linear, vcpu)))
        records = ShadowNodeRunInstall(childLevel, parent->pNodes, child->pNodes, linear, rights, user, cache);
    ShadowEntryFill(e, parent, guestEntry, index, records ? MonOffsetOf(records) : 0);
    ShadowEntrySetChild(e, child);
    return 0;
}

u32 ShadowTableMapPage(u64 linear, ShadowTable* t, u64 pte, u32 write, u32 index)
{
    u32 vcpu = Vcpu();
    // All ones is what a guest table outside guest memory reads; where the
    // guest's physical width leaves such an entry valid, nothing backs it.
    if (pte == ~0ull) {
        if (LogLevelOn(1))
            OutputToLog(1, "PANIC@36.4");
        return PF_RESULT_INVALID_PHY_MEM;
    }
    u32 page = GuestPageOf(pte);
    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange)
        return PF_RESULT_INVALID_PHY_MEM;
    PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
    // A page that refuses this access is not mapped; PF_RESULT_PROT_AREA makes the fault handler
    // set the shadow-fault key for emulation.
    if (!PhyMemPrepareGuestAccess(page, range, info, write ? 1 : 0))
        return PF_RESULT_PROT_AREA;
    // Page write protection wins over the guest's entry. Next, with CR0.WP off, a supervisor page
    // is writable even if RW is clear, because supervisor code may write there. In the remaining
    // cases RW decides.
    u32 writable;
    const u32 flags = PhyPageFlags(info);
    if ((flags & PHY_PAGE_WP_MASK) && !(flags & PHY_PAGE_NO_ACCESS))
        writable = 0;
    else if (!(GuestCr0(vcpu) & GUEST_CR0_WP) && !(pte & GPTE_US))
        writable = 1;
    else
        writable = (pte & GPTE_RW) ? 1 : 0;
    // A read of a page whose D bit is clear maps it read-only, so the first write faults and
    // reaches the fill path again.
    if (!write && !(pte & GPTE_D))
        writable = 0;
    if (MonZoneHolds(0, linear, vcpu))
        MON_ABORT("PANIC@39.9(%#p)", (void*)linear);
    PagingCheckIndexFree(t, index);
    ShadowEntry* e = ShadowTableEntrySlot(t, index);
    u32 rights = writable | ((pte & GPTE_NX) ? 0 : MON_RIGHTS_EXECUTABLE);
    u64 extra = CacheBits(pte, 0x98, info);
    u32 user = 1;
    if (!RingCompressed(t)) {
        user = (pte & GPTE_US) ? 1 : 0;
        extra |= pte & GPTE_G;
    }
    volatile u64* mapped = PagingMonitorMapGuestPage(t->pNodes, page, linear, rights, user, extra);
    // No mapping was made and the entry is not filled yet, so the slot stays free. The fault
    // handler brings the page in without the lock and walks again.
    if (!mapped)
        return PF_RESULT_RESTART_MAP_PAGE;
    ShadowEntryFill(e, t, pte, index, MonOffsetOf(mapped));
    ShadowEntrySetPage(e, page, info);
    return PF_RESULT_SUCCESSFUL;
}

// --- re-validation ---------------------------------------------------------------------

void ShadowTableDropMappings(ShadowTable* t, u32 all)
{
    TestStatPagingElementsReset();
    if (all) {
        while (t->pEntries)
            ShadowEntryDrop(t->pEntries);
        return;
    }
    // Large-page tables have no guest table to compare with, and unwatched ones are not reported
    // as written, so neither is re-read.
    if (t->uFlags & (SHADOW_LARGE | SHADOW_NO_HANDLER))
        return;
    if (t->uFlags & SHADOW_DIRTY) {
        // The mark is cleared and the handler enabled before the comparison. A guest write that
        // arrives during the loop is then reported again instead of being missed.
        t->uFlags &= ~SHADOW_DIRTY;
        TestStatDirtyElementsReset();
        PhyMemClearDirtyAndEnable((u32)(t->uGuestAddr >> PAGE_SHIFT), t->uLevel, t->uModeKey,
                                  (u32)(t->uGuestAddr & (PAGE_SIZE - 1)));
        for (ShadowEntry *e = t->pEntries, *next; e; e = next) {
            // Saved first, because ShadowEntryDrop clears the entry's links.
            next = e->pOwnerNext;
            if (e->uGuestEntry != ShadowReadGuestEntry(t, ShadowEntryIndex(e), SHADOW_READ_REVALIDATE))
                ShadowEntryDrop(e);
        }
    }
    // Children are visited after this table's own entries were compared, so those whose guest
    // entry changed are already unlinked and are not refreshed for nothing.
    if (t->uFlags & SHADOW_CHILD_DIRTY) {
        if (t->uLevel > 1)
            for (ShadowEntry* e = t->pEntries; e; e = e->pOwnerNext)
                ShadowTableDropMappings(e->pChild, 0);
        t->uFlags &= ~SHADOW_CHILD_DIRTY;
    }
}

// --- roots ---------------------------------------------------------------------------

void PagingInstallRoot(ShadowTable* root)
{
    u32 vcpu = Vcpu();
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    ShadowTable* old = p.pCurrentRoot;
    if (root != old) {
        // Tested before pCurrentRoot changes, since afterwards the root would count as in use
        // because of this VCPU. The poison test covers a root that is on no list.
        if (root != p.pHomeRoot && !IsAnyVcpuCurrentOrHome(root) && !ListIsPoisoned(&root->Link))
            ListRemove(&root->Link);
        p.pCurrentRoot = root;
        root->uFlags |= SHADOW_RECENT;
        // The old root returns to the list only if no VCPU has it as current or home; this VCPU
        // has already moved to the new one.
        if (old && old != p.pHomeRoot && !IsAnyVcpuCurrentOrHome(old))
            ListInsertTail(&Pc().Roots, &old->Link);
    }
    ShadowTreeActivate(root->pNodes);
    if (HwAssisted(vcpu) && g_HvtOps->LoadShadowCr3)
        g_HvtOps->LoadShadowCr3();
}

void PagingActivateVcpuRoot()
{
    u32 vcpu = Vcpu();
    ShadowTreeActivate(Pc().Vcpu[vcpu].pCurrentRoot->pNodes);
    if (HwAssisted(vcpu) && g_HvtOps->LoadShadowCr3)
        g_HvtOps->LoadShadowCr3();
}

void PagingCacheLoadCr3()
{
    u32 vcpu = Vcpu();
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    for (;;) {
        u64 guestCr3 = GuestCr3(vcpu) & GuestPhysAddrMask();
        // The low five bits are no part of the table address, and bits 5 to 11 select a PAE top
        // table within its page: 0x123450F8 gives root 0x123450E0 and offset 0xE0.
        u64 cr3 = guestCr3 & ~0x1Full;
        PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2470));
        bool changed = guestCr3 != (MonState.Emulate.Cpu[vcpu].uPrevCr3 & GuestPhysAddrMask());
        ShadowTable* root;
        if (changed) {
            // A CR3 outside guest memory gets a root that reads all ones.
            u32 page = (u32)(cr3 >> PAGE_SHIFT);
            if (PhyMemFindRange(page) == &OutPhyMemRange && LogLevelOn(1))
                OutputToLog(1, "PANIC@39.8(0x%x,%u)", page, PhyMemRamPages());
            TestStatGuestCr3Load(1, cr3);
            u32 retry;
            root = ShadowTableFindOrCreate(p.pModeInfo->uLevelCount, cr3, 0, (u32)(cr3 & 0xFFF), &retry);
            // The lock was released while the page came in, so CR3 and the previous value are read
            // again from the start.
            if (retry) {
                PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2491));
                continue;
            }
        } else {
            TestStatGuestCr3Load(0, cr3);
            root = p.pCurrentRoot;
        }
        // Loading the same CR3 is the guest's way to flush its TLB, so stale tables are reconciled
        // in that case too. A root without a guest table has nothing to compare with and loses all
        // its entries. This comes before installing, so the processor does not start on stale
        // mappings.
        ShadowTableDropMappings(root, root->uGuestAddr == SHADOW_NO_GUEST_TABLE);
        if (changed)
            PagingInstallRoot(root);
        PagingCheckCurrentRoot();
        Cr3CacheInsert(root);
        // No root was installed on this path, so the guest's old translations are flushed
        // explicitly.
        if (!changed)
            FlushGuestTlbAll();
        PagingRevalidateRootCodePages((GuestCr4(vcpu) & CR4_PGE) == 0, root);
        PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2535));
        break;
    }
    // Cached linear-to-physical translations may belong to the previous address space.
    LinPhysCacheFlush(vcpu);
    MonState.Vcpu[vcpu].uModeCheckReq &= ~MODE_CHECK_CR3_LOADED;
}

void PagingCacheSwitchMode(u32 vcpu)
{
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    u32 mode = GetGuestPagingMode(vcpu);
    // Set before the root is looked up, because the mode key, the level count and table creation
    // must agree. With paging off the legacy layout stands in, as that mode has no info of its
    // own.
    p.pMode = GuestPagingModeOf(mode);
    p.pModeInfo = &g_GuestPagingModeInfo[mode == GUEST_PAGING_OFF ? GUEST_PAGING_LEGACY : mode];
    ShadowTable* root;
    if (mode == GUEST_PAGING_OFF) {
        // With paging off there is no guest table to shadow: the VCPU runs on its home root, which
        // PagingCacheMapIdentity fills on faults.
        PagingCacheFreeAll();
        root = p.pHomeRoot;
    } else {
        // Each mode aligns its root differently: a CR3 of 0x10000038 gives 0x10000000 in legacy
        // mode and 0x10000020 in PAE mode.
        u64 keep = mode == GUEST_PAGING_LEGACY ? 0xFFFFF000ull : mode == GUEST_PAGING_PAE ? 0xFFFFFFE0ull : ~0xFFFull;
        u64 cr3 = GuestCr3(vcpu) & keep & GuestPhysAddrMask();
        u32 retry;
        root = ShadowTableFindOrCreate(p.pModeInfo->uLevelCount, cr3, 0, (u32)(cr3 & 0xFFF), &retry);
        // Unlike PagingCacheLoadCr3 this path does not start over, so the root's guest page has to
        // be lockable without waiting.
        if (retry)
            MON_ABORT("PANIC@39.10 (0x%X)", (u32)(cr3 >> PAGE_SHIFT));
    }
    PagingInstallRoot(root);
    Cr3CacheFlush();
    if (mode != GUEST_PAGING_OFF)
        PagingRevalidateRootCodePages(1, root);
    LinPhysCacheFlush(vcpu);
    if (MonState.Param.uReRingComp == 0)
        PagingFlushLocalTlbs();
}

u64 PagingCacheGetRootCr3(u64 guestCr3)
{
    // Finds or creates the shadow root for a CR3 value without making it current, and returns the
    // CR3 the processor would use for it.
    VcpuPagingState& p = My();
    u64 cr3 = guestCr3 & GuestPhysAddrMask() & ~0x1Full;
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2660));
    u32 retry;
    ShadowTable* root = ShadowTableFindOrCreate(p.pModeInfo->uLevelCount, cr3, 0, (u32)(cr3 & 0xFFF), &retry);
    if (retry)
        MON_ABORT("PANIC@39.10 (0x%X)", (u32)(cr3 >> PAGE_SHIFT));
    // The view the guest's CR3 loads: what a CR3-target value names.
    u64 value = root ? MonitorContextGetCr3(ShadowTreeContext(root->pNodes), 0) : 0;
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2672));
    return value;
}

ShadowTable* PagingFindShadowRootByCr3(u64 guestCr3)
{
    u32 vcpu = Vcpu();
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    // The current root answers without a lookup. Other values are only searched for, so the result
    // is null when no shadow root exists for them under the present mode key. The lock is not
    // taken here.
    if (guestCr3 == GuestCr3(vcpu))
        return p.pCurrentRoot;
    u64 context = PhyMemGetPageHandlerContext((u32)(guestCr3 >> PAGE_SHIFT), p.pModeInfo->uLevelCount,
                                              PagingGetModeKey(vcpu), (u32)(guestCr3 & 0xFE0));
    return (ShadowTable*)(uptr)context;
}

// --- the fault handler ----------------------------------------------------------------

namespace {

// One locked walk from the current root down to the leaf.
u32 WalkAndFill(u32 vcpu, u64 linear, u32* page, u32 access, u32* fault)
{
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    const GuestPagingMode* mode = p.pMode;
    bool write = access & PF_ACCESS_WRITE;
    bool supervisor = !(access & PF_ACCESS_USER);
    bool wp = GuestCr0(vcpu) & GUEST_CR0_WP;
    // Collects the AND of the user bits along the walk: a page is reachable from user mode only if
    // every level allows it. The SMEP check at the end needs this.
    u32 userReachable = GPTE_US;
    ShadowTable* t = p.pCurrentRoot;
    bool paeTop = p.pModeInfo->uMode == GUEST_PAGING_PAE;
    while (t->uLevel > 1) {
        const GuestPagingModeLevel& level = mode->Levels[t->uLevel];
        u32 index = (u32)((linear >> level.uShift) & level.uIndexMask);
        ShadowEntry* e = ShadowTableEntryAt(t, index);
        // A stale table may not have been compared yet, so the one entry in use is checked against
        // guest memory here.
        if (e && (t->uFlags & SHADOW_DIRTY) && e->uGuestEntry != ShadowReadGuestEntry(t, index, SHADOW_READ_FAULT_CHECK)) {
            ShadowEntryDrop(e);
            e = nullptr;
        }
        if (e) {
            u64 g = e->uGuestEntry;
            // The PAE top-level entry has no RW or US bits, so it is followed without a rights
            // check and left out of userReachable.
            if (paeTop) {
                paeTop = false;
                t = e->pChild;
                continue;
            }
            if (GuestCheckPteRights(vcpu, access, (u32)(g & GPTE_US), (u32)(g & GPTE_RW), (g & GPTE_NX) != 0)) {
                *fault |= PF_ERR_P;
                return PF_RESULT_GENERATE_EXC;
            }
            // With CR0.WP off the supervisor may write to a read-only user page. Making the shadow
            // entry writable would let user code write too, so the access is handed back unmapped.
            if (!wp && supervisor && write && (g & GPTE_US) && !(g & GPTE_RW))
                return PF_RESULT_MONITOR_SPACE;
            // The first write to a large page needs its D bit set, so the entry is dropped and the
            // step below fills it again.
            if ((e->pChild->uFlags & SHADOW_LARGE) && !(g & GPTE_D) && write) {
                ShadowEntryDrop(e);
            } else {
                userReachable &= (u32)g;
                t = e->pChild;
                continue;
            }
        }
        // The step returns one value with two meanings: below SHADOW_STEP_CHILD it is a final
        // status, otherwise the address of the child table to go on with.
        u64 r = level.pfnStep(t, linear, page, access, fault);
        if (r < SHADOW_STEP_CHILD)
            return (u32)r;
        if (paeTop)
            paeTop = false;
        else if (ShadowEntry* filled = ShadowTableEntryAt(t, index))
            userReachable &= (u32)filled->uGuestEntry;
        t = (ShadowTable*)(uptr)r;
    }
    u32 status = (u32)mode->Levels[1].pfnStep(t, linear, page, access, fault);
    if (status == PF_RESULT_SUCCESSFUL || status == PF_RESULT_WAS_MAPPED) {
        u32 index = (u32)((linear >> 12) & mode->Levels[1].uIndexMask);
        if (ShadowEntry* leaf = ShadowTableEntryAt(t, index))
            userReachable &= (u32)leaf->uGuestEntry;
        // A supervisor fetch from a user page faults under SMEP. With US set in the directory but
        // clear in the page entry, userReachable ends as 0 and the fetch is allowed.
        if (supervisor && (access & PF_ACCESS_FETCH) && (GuestCr4(vcpu) & GUEST_CR4_SMEP) &&
            (userReachable & GPTE_US)) {
            *fault |= PF_ERR_P;
            status = PF_RESULT_GENERATE_EXC;
        }
    }
    return status;
}

// A protection fault found at an upper level: the processor reports P
// clear when any entry of the walk is not present, whatever the rights of
// the entries above it, and RSVD when a lower entry has a reserved bit.
void CorrectProtectionFault(u32 vcpu, u64 linear, u32* fault)
{
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    const GuestPagingModeInfo* info = p.pModeInfo;
    u64 table = p.pCurrentRoot->uGuestAddr;
    u32 size = info->uEntrySize;
    // While EFER.NXE is off the NX bit counts as reserved, so a set one yields RSVD.
    u64 nx = (GuestEfer(vcpu) & GUEST_EFER_NXE) ? 0 : GPTE_NX;
    for (u32 level = info->uLevelCount; level >= 1; level--) {
        const GuestPagingModeLevel& l = p.pMode->Levels[level];
        u64 e = ShadowReadGuestPhys(table + ((linear >> l.uShift) & l.uIndexMask) * size, size);
        if (!(e & GPTE_P)) {
            *fault &= ~PF_ERR_P;
            return;
        }
        bool pdpte = info->uMode == GUEST_PAGING_PAE && level == 3;
        bool ps = level == 2 && (e & GPTE_PS) && (info->uMode != GUEST_PAGING_LEGACY || (GuestCr4(vcpu) & GUEST_CR4_PSE));
        // The mask array holds two entries per level, the second for large pages: level 1 uses
        // index 0, level 2 uses index 2, or 3 when PS is in effect.
        if (e & (info->auReservedMask[2 * (level - 1) + (ps ? 1 : 0)] | (pdpte ? 0 : nx))) {
            *fault |= PF_ERR_P | PF_ERR_RSVD;
            return;
        }
        if (ps)
            return;
        table = (e & GPTE_FRAME) & GuestPhysAddrMask();
    }
}

} // namespace

u32 PagingCacheHandleFault(u64 linear, u64* guestPage, u32 access, u32* fault)
{
    u32 vcpu = Vcpu();
    if (NestedPaging(vcpu))
        MON_ABORT("PANIC@38.51");
    if (MonZoneHolds(0, linear, vcpu) || MonZoneHolds(1, linear, vcpu))
        return PF_RESULT_MONITOR_SPACE;
    ZivaNoteWin64KernelAddress(linear);
    u64 cr0 = GuestCr0(vcpu), cr4 = GuestCr4(vcpu), efer = GuestEfer(vcpu);
    // The error code reports an instruction fetch only with NX under PAE or with SMEP on, so
    // otherwise the bit is removed before it can reach the guest.
    bool fetchCounts = (cr0 & GUEST_CR0_PG) &&
                       (((cr4 & GUEST_CR4_PAE) && (efer & GUEST_EFER_NXE)) || (cr4 & GUEST_CR4_SMEP));
    if (!fetchCounts)
        access &= ~PF_ACCESS_FETCH;
    // The handler takes the lock itself and may have to wait for a page with it released, so a
    // caller already holding it is fatal.
    if (SpinLocksActive() && Pc().PagingCacheLock.Nesting[vcpu].uCount > 0) {
        PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(1920));
        MON_ABORT("PANIC@38.50");
    }
    u32 page = 0;
    u32 pinned = PHY_NO_PAGE;
    u32 status;
    for (;;) {
        if (!(GuestCr0(vcpu) & GUEST_CR0_PG)) {
            status = PagingCacheMapIdentity(linear, &page, access & PF_ACCESS_WRITE);
            break;
        }
        *fault = access;
        PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(1951));
        status = WalkAndFill(vcpu, linear, &page, access, fault);
        if (status == PF_RESULT_GENERATE_EXC && (*fault & (PF_ERR_P | PF_ERR_RSVD)) == PF_ERR_P)
            CorrectProtectionFault(vcpu, linear, fault);
        PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2121));
        if (status == PF_RESULT_RESTART)
            continue;
        // The guest page is locked here, outside the paging cache lock, and the walk repeated. The
        // pin is kept until the loop ends so the page cannot leave again before it is mapped; a
        // second request while one pin is held aborts.
        if (status == PF_RESULT_RESTART_MAP_PAGE) {
            if (pinned != PHY_NO_PAGE)
                MON_ABORT("PANIC@38.10");
            u32 swap = PhyMemGetSwapIdx(page, nullptr);
            if (swap != PHY_NO_PAGE && PpLockSwapPage(swap, 0) != PHY_NO_HOST_PAGE)
                pinned = swap;
            else if (swap != PHY_NO_PAGE)
                MON_ABORT("PANIC@38.10");
            continue;
        }
        break;
    }
    if (pinned != PHY_NO_PAGE)
        PpUnlockSwapPage(pinned, 0);
    // The access handed to emulation is the shadow-fault key, which keeps
    // direct access off that page for that access.
    if (status == PF_RESULT_PROT_AREA) {
        // A fault at 0x403ABC with access 2 gives the key 0x403002.
        ShadowFaultKey[vcpu] = (linear & ~(u64)(PAGE_SIZE - 1)) | access;
        LinPhysCacheInsert(linear, page, access);
    } else {
        ShadowFaultKey[vcpu] = ~0ull;
    }
    *guestPage = page;
    return status;
}

u32 PagingCacheLookup(u64 linear, u64* result)
{
    // Answers from the shadow entries alone, without reading guest tables. A result of 0 therefore
    // means that no shadow path exists yet, not that the guest lacks a mapping; the output is then
    // left unwritten.
    u32 vcpu = Vcpu();
    VcpuPagingState& p = Pc().Vcpu[vcpu];
    PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(2200));
    ShadowTable* t = p.pCurrentRoot;
    u32 found = 0;
    u64 rights = GPTE_P | GPTE_RW | GPTE_US;
    bool allCarry = p.pModeInfo->uMode == GUEST_PAGING_LONG;
    while (t) {
        const GuestPagingModeLevel& level = p.pMode->Levels[t->uLevel];
        ShadowEntry* e = ShadowTableEntryAt(t, (u32)((linear >> level.uShift) & level.uIndexMask));
        if (!e)
            break;
        u64 g = e->uGuestEntry;
        if (allCarry || t->uLevel <= 2) {
            // P, RW and US must be set at all levels to survive, while NX applies if one level
            // sets it. A writable directory entry over a read-only page entry thus gives a
            // read-only result. The PAE top level is left out, as it lacks these bits.
            rights &= g | ~(GPTE_P | GPTE_RW | GPTE_US);
            rights |= g & GPTE_NX;
        }
        if (t->uLevel == 2 && (g & GPTE_PS)) {
            const GuestPagingModeLevel& l1 = p.pMode->Levels[1];
            // Bit 12 of a large directory entry is its PAT bit, not part of the frame, so it is
            // masked off before the page's index is added. A PAE entry for 0xA00000 and table
            // index 5 give frame 0xA05.
            u64 frame = (((linear >> l1.uShift) & l1.uIndexMask) + ((g >> PAGE_SHIFT) & ~1ull)) & GuestPageNumberMask();
            *result = rights | GPTE_PS | frame << PAGE_SHIFT;
            found = 1;
            break;
        }
        if (t->uLevel == 1) {
            *result = rights | ((u64)(u32)e->uGuestPage << PAGE_SHIFT) | (g & GPTE_G);
            found = 1;
            break;
        }
        t = e->pChild;
    }
    PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(2256));
    return found;
}

} // namespace Mon
