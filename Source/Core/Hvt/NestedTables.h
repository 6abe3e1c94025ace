// The table set that EPT and RVI share: four levels in the NPT_PAGETABLE
// buffer (PML4 pages, PDPT pages, PD pages, PT pages, in that order),
// covering the guest-physical space, with the PD and PT entries of all
// pages forming two flat arrays indexed by guest page >> 9 and guest page.
#pragma once

#include "AtomicOps.h"
#include "Core/HostLink/MonitorBuffersState.h"
#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

struct NESTED_TABLES {
    u64* pPd;                  // one entry per 2-MB block
    u64* pPt;                  // one entry per guest page
    const u64* pPtFrames;      // host frames of the PT pages, in order
    u32 uPdPages;
    u32 uPtPages;
    u32 uPageLimit;            // guest pages covered
    u64 uRootFrame;            // host frame of the PML4 page
    // A bit per PT page that may hold a non-zero entry since the last
    // clear: a clear then touches those pages only.
    u64 auPtWritten[(NPT_PAGETABLE_PAGES + 63) / 64];
};

// Writes a guest page's PT entry (with the format's lock held, as the clear
// runs under it), so that the next clear sees its page.
inline void NestedLeafWrite(NESTED_TABLES* t, u32 page, u64 leaf)
{
    t->auPtWritten[page / 512 / 64] |= 1ull << (page / 512 % 64);
    AtomicWrite64(&t->pPt[page], leaf);
}

// Lays the tables out in the buffer for the guest-physical space: PML4 and
// PDPT entries point onwards with upperBits; the PD entries point at their
// PT pages with pdBits, or stay zero (filled lazily) with large pages. The
// PD pages (with large pages) and all PT pages are cleared, the PT pages
// only when the host did not give them zero-filled for a first build.
void NestedTablesBuild(NESTED_TABLES* t, u64 upperBits, u64 pdBits, u32 largePages);
// Clears the PD pages (with large pages) and all PT pages (those that may
// hold an entry: the rest are clear already).
void NestedTablesClear(NESTED_TABLES* t, u32 largePages);
// The PD entry of a block pointing at its PT page.
inline u64 NestedPdToPt(const NESTED_TABLES* t, u32 block, u64 pdBits)
{
    return t->pPtFrames[block] << PAGE_SHIFT | pdBits;
}

// What the paging hooks need of an entry format: the tables, the lock that
// guards their writes, the bit of a PD entry that maps 2 MB itself, and the
// format's leaf changes.
struct NESTED_FORMAT {
    NESTED_TABLES* pTables;
    SpinLock* pLock;
    u64 uLargeBit;
    // The leaf without write permission, or the leaf itself when it is not
    // present or not writable.
    u64 (*pfnReadOnly)(u64 leaf);
    // A present leaf moved to another host frame with its rights kept.
    u64 (*pfnMoved)(u64 leaf, u64 hostFrame);
};

// The hooks' common shape: a page beyond the tables stops the monitor
// ("PANIC@42.43" to ".45"); under the format's lock a 2-MB entry over the
// page goes first, so that the page's own entry decides again.
void NestedPageDropped(const NESTED_FORMAT* f, u32 page, const char* site);
void NestedPageProtectionChanged(const NESTED_FORMAT* f, u32 page, u32 pageInfoFlags, const char* site);
void NestedDropLargePage(const NESTED_FORMAT* f, u32 page, u64 hostFrame, const char* site);

} // namespace Mon
