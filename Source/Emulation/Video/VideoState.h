// The video state as guest-physical memory sees it: the index map of the
// video BAR, the dirty-page bitmap and the table of the monitor page-table
// entries that map video pages. The video device fills and reads them; the
// swap-backed video ranges keep them up to date.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

// Video memory has at most 64 K pages.
constexpr u32 VIDEO_MAX_PAGES = 0x10000;
constexpr u32 VIDEO_NO_PTE = 0xFFFFFFFF;

struct MonVideoState {
    SpinLock PteLinAddrSpinlock = SPINLOCK_INITIALIZER;   // guards aPteLinAddr
    // Set when the legacy window's page-cache mappings are left out of the
    // dirty marks; swap-backed ranges then start with 0x40 in their flags.
    u32 bWindowNotDirty;
    // Bit i: video page i changed (the shared VGA state's bitmap); null
    // until the video device has one.
    volatile u32* pDirtyPages;
    // Per video page: the monitor PTE that maps it, as an offset from the
    // start of the page pool, or VIDEO_NO_PTE.
    u32 aPteLinAddr[VIDEO_MAX_PAGES];
    // Per page of the video BAR: the video page behind it.
    u32 aVesaBarPages[VIDEO_MAX_PAGES];
};

} // namespace Mon
