// The EPT and RVI table layout in the NPT_PAGETABLE buffer, and the paging
// hooks' work the two formats share.
#include "Core/Hvt/NestedTables.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonBufHostFlags.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\NestedTables"

namespace Mon {

namespace {

constexpr u32 ENTRIES_PER_PAGE = PAGE_SIZE / sizeof(u64);

constexpr u32 PAGES_PER_BLOCK = 512;

// The abort codes of the hooks: a page dropped, protected, moved.
constexpr u32 HOOK_DROPPED = 43;
constexpr u32 HOOK_PROTECTED = 44;
constexpr u32 HOOK_MOVED = 45;

u32 PagesFor(u32 entries) { return (entries + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE; }

// Entries 0..count-1 of the table pages at `table` point at the count pages
// whose frames start at frames[0].
void PointAt(u64* table, const u64* frames, u32 count, u64 bits)
{
    for (u32 i = 0; i < count; i++)
        table[i] = frames[i] << PAGE_SHIFT | bits;
}

// Takes the lock with the page's leaf ready to change; false never: a page
// beyond the tables stops the monitor.
u64* LockedLeaf(const NESTED_FORMAT* f, u32 page, u32 hook, const char* site)
{
    const NESTED_TABLES* t = f->pTables;
    if (page >= t->uPageLimit)
        MON_ABORT("PANIC@42.%u(%u/%u)", hook, page, t->uPageLimit);
    SpinLockAcquire(f->pLock, site);
    if (PmmLargePages) {
        u64* pde = &t->pPd[page / PAGES_PER_BLOCK];
        if (*pde & f->uLargeBit)
            AtomicWrite64(pde, 0);
    }
    return &t->pPt[page];
}

} // namespace

void NestedPageDropped(const NESTED_FORMAT* f, u32 page, const char* site)
{
    AtomicWrite64(LockedLeaf(f, page, HOOK_DROPPED, site), 0);
    SpinLockRelease(f->pLock, site);
}

// Lifting a protection waits for the next fault to grant the write.
void NestedPageProtectionChanged(const NESTED_FORMAT* f, u32 page, u32 pageInfoFlags, const char* site)
{
    u64* leaf = LockedLeaf(f, page, HOOK_PROTECTED, site);
    if (!(pageInfoFlags & PHY_PAGE_NO_ACCESS) && (pageInfoFlags & PHY_PAGE_WP_MASK)) {
        const u64 e = *leaf;
        const u64 reduced = f->pfnReadOnly(e);
        if (reduced != e)
            AtomicWrite64(leaf, reduced);
    }
    SpinLockRelease(f->pLock, site);
}

void NestedDropLargePage(const NESTED_FORMAT* f, u32 page, u64 hostFrame, const char* site)
{
    u64* leaf = LockedLeaf(f, page, HOOK_MOVED, site);
    if (const u64 e = *leaf)
        if (const u64 moved = f->pfnMoved(e, hostFrame))
            AtomicWrite64(leaf, moved);
    SpinLockRelease(f->pLock, site);
}

void NestedTablesBuild(NESTED_TABLES* t, u64 upperBits, u64 pdBits, u32 largePages)
{
    const u32 pages = GetGuestPhyAddrSpacePages();
    const u32 ptPages = PagesFor(pages);
    const u32 pdPages = PagesFor(ptPages);
    const u32 pdptPages = PagesFor(pdPages);
    const u32 pml4Pages = PagesFor(pdptPages);
    u64* base = static_cast<u64*>(MonBufGetAddr(NPT_PAGETABLE, 0));
    const u64* frames = g_NptPageTablePhyPages;

    u64* pml4 = base;
    u64* pdpt = pml4 + pml4Pages * ENTRIES_PER_PAGE;
    u64* pd = pdpt + pdptPages * ENTRIES_PER_PAGE;
    u64* pt = pd + pdPages * ENTRIES_PER_PAGE;
    memset(pml4, 0, (u64)(pml4Pages + pdptPages) * PAGE_SIZE);
    PointAt(pml4, frames + pml4Pages, pdptPages, upperBits);
    PointAt(pdpt, frames + pml4Pages + pdptPages, pdPages, upperBits);

    t->pPd = pd;
    t->pPt = pt;
    t->pPtFrames = frames + pml4Pages + pdptPages + pdPages;
    t->uPdPages = pdPages;
    t->uPtPages = ptPages;
    t->uPageLimit = pages;
    t->uRootFrame = frames[0];
    // What the buffer held before is unknown, unless the host gave it
    // zero-filled and this is its first build: every PT page is cleared.
    MonBufEntry* entry = MonBufFindEntry(NPT_PAGETABLE, 0);
    const bool zeroed = entry && (entry->uFlags & MONBUF_HOST_ZEROED);
    if (zeroed)
        entry->uFlags &= ~MONBUF_HOST_ZEROED;
    else
        memset(t->pPt, 0, (u64)ptPages * PAGE_SIZE);
    memset(t->auPtWritten, 0, sizeof t->auPtWritten);
    memset(pd, 0, (u64)pdPages * PAGE_SIZE);
    if (!largePages)
        PointAt(pd, t->pPtFrames, ptPages, pdBits);
}

void NestedTablesClear(NESTED_TABLES* t, u32 largePages)
{
    if (largePages)
        memset(t->pPd, 0, (u64)t->uPdPages * PAGE_SIZE);
    const u32 words = (t->uPtPages + 63) / 64;
    for (u32 w = 0; w < words; w++) {
        for (u64 bits = t->auPtWritten[w]; bits; bits &= bits - 1)
            memset(t->pPt + (u64)(w * 64 + (u32)__builtin_ctzll(bits)) * ENTRIES_PER_PAGE, 0, PAGE_SIZE);
        t->auPtWritten[w] = 0;
    }
}

} // namespace Mon
