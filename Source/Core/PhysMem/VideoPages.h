// What guest-physical memory keeps of video memory. The video device holds
// it in its state and tells the swap-backed video ranges where, so that
// they keep it up to date: the table of the monitor page-table entries that
// map video pages, the index map of the video BAR and the dirty-page bitmap.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

// Video memory has at most 64 K pages.
constexpr u32 VIDEO_MAX_PAGES = 0x10000;
constexpr u32 VIDEO_NO_PTE = 0xFFFFFFFF;

struct VideoPageMaps {
    SpinLock* pPteLinAddrLock;           // guards aPteLinAddr
    // Nonzero when the legacy window's page-cache mappings are left out of
    // the dirty marks.
    const u32* pbWindowNotDirty;
    volatile u32* const* ppDirtyPages;   // the bitmap, null until the device has one
    u32* aPteLinAddr;                    // [VIDEO_MAX_PAGES]
    const u32* aVesaBarPages;            // [VIDEO_MAX_PAGES]
};

// Defined beside the video device's state.
extern const VideoPageMaps g_VideoPageMaps;

} // namespace Mon
