// The monitor's video state: the VGA's pointers into its host-shared
// buffers and its scan period, and what guest-physical memory sees of video
// memory: the index map of the video BAR, the dirty-page bitmap and the
// table of the monitor page-table entries that map video pages. The VGA
// fills and reads them; the swap-backed video ranges keep them up to date.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/HostLink/DpcState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/PhysMem/VideoPages.h"
#include "Emulation/Mainboard/DevIrqState.h"
#include "Emulation/Video/VgaState.h"

namespace Mon {

// The video BIOS: three blocks of four pages of guest RAM from 0xC0000,
// which the PCI function's expansion ROM shows.
constexpr u32 VIDEO_ROM_BLOCKS = 3;
constexpr u32 VIDEO_ROM_BLOCK_PAGES = 4;

struct MonVideoState {
    VgaState* pVga;               // VGA_STATE_MEMORY
    u8* pPlanes;                  // VGA_MEMORY: plane p at p * VGA_PLANE_BYTES
    u32 uScanPeriod;              // microseconds between dirty-page scans
    u32 uEptBatch;                // "video.ept_batch"
    // Guest-physical base of the linear framebuffer; 0 while not placed.
    u32 uiLFBMemory;
    // --- the PCI function ---
    DevIrqInfo Int;               // "video"
    u32 uiIOAddress;              // base of its 32 ports, 0 = none
    u32 uiROMBase;                // guest-physical base of the expansion ROM, 0 = not mapped
    u32 uiStatus;                 // pending completion bits
    u32 uiMask;                   // enabled completion bits
    u32 uiSubmitHi;               // staged high halves of the next submit and cancel
    u32 uiCancelHi;
    u32 uBarPage;                 // framebuffer page and count of the next remap
    u32 uBarPageCount;
    SpinLock uiSpinlock = SPINLOCK_INITIALIZER;   // uiStatus, uiMask and the interrupt line
    DpcRecord LfbRemapDpc;        // framebuffer and ROM moves, outside the port handler
    DpcRecord RomRemapDpc;
    PhyPageInfo aRomPageInfo[VIDEO_ROM_BLOCKS][VIDEO_ROM_BLOCK_PAGES];
    DpcRecord ModeSwitchDpc;      // re-maps the legacy window after a mode switch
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

extern MonVideoState g_VideoState;

} // namespace Mon
