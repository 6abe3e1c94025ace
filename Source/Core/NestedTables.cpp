// The EPT and RVI table layout in the NPT_PAGETABLE buffer.
#include "Core/NestedTables.h"
#include "Core/MonLinSpace.h"
#include "Core/MonitorBuffers.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

constexpr u32 ENTRIES_PER_PAGE = PAGE_SIZE / sizeof(u64);

u32 PagesFor(u32 entries) { return (entries + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE; }

// Entries 0..count-1 of the table pages at `table` point at the count pages
// whose frames start at frames[0].
void PointAt(u64* table, const u64* frames, u32 count, u64 bits)
{
    for (u32 i = 0; i < count; i++)
        table[i] = frames[i] << PAGE_SHIFT | bits;
}

} // namespace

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
    if (largePages) {
        NestedTablesClear(t, largePages);
        return;
    }
    memset(pd, 0, (u64)pdPages * PAGE_SIZE);
    PointAt(pd, t->pPtFrames, ptPages, pdBits);
    NestedTablesClear(t, largePages);
}

void NestedTablesClear(NESTED_TABLES* t, u32 largePages)
{
    if (largePages)
        memset(t->pPd, 0, (u64)t->uPdPages * PAGE_SIZE);
    memset(t->pPt, 0, (u64)t->uPtPages * PAGE_SIZE);
}

} // namespace Mon
