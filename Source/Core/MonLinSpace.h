// The monitor's own linear address space: its layout, decided at open, and
// the monitor address descriptors (MADs), each a private set of 4 KB page
// tables covering one contiguous span of at most 2 GB.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"
#include "Std/Lookaside.h"

namespace Mon {

// Mapping flags of the MAD operations.
constexpr u32 MAD_MAP_WRITABLE = 0x1;
constexpr u32 MAD_MAP_USER = 0x2;

constexpr u64 MAD_APPEND = ~0ull;        // offset argument: at the current size
constexpr u64 MAD_MAP_FAILED = ~0ull;    // MadMapPages refused the frames
constexpr u64 MAD_MAX_SIZE = 1ull << 31;

// PTE bits the monitor writes.
constexpr u64 MON_PTE_P = 0x1;
constexpr u64 MON_PTE_RW = 0x2;
constexpr u64 MON_PTE_US = 0x4;
constexpr u64 MON_PTE_G = 0x100;
constexpr u64 MON_PTE_FRAME_LIMIT = 1ull << 40;   // frames the PTE's frame field holds

struct MAD {
    const char* pszName;
    u32 uSize;                  // bytes covered, a multiple of 4 KB
    u32 uPageTableCount;        // one page table per 2 MB
    u32 uModeMask;              // 2 software engines, 4 hardware-assisted
    u32 _rsv14;
    u64 uMappedAddr;            // where the MAD is installed, 0 while it is not
    u32 uViewFlags;             // 2 supervisor view, 1 user view
    u32 _rsv24;
    ListLink Link;              // mapped or unmapped list
    u64 LargeChunks[16];        // bit k: 2 MB chunk k maps as one 2 MB page
    void* pOwner;               // shadow root owning the MAD, null for global ones
    u64* pDir[2];               // per GB: 512 page-table addresses
    ListLink CodePages;         // translator code-page attachments
};
MON_CHECK_SIZE(MAD, 224);

// A zone of the monitor's space, and the VCPUs whose address spaces hold it.
struct MonZone {
    u64 uBase;
    u32 uSize;
    u64 uVcpuMask;
};

struct MonLayoutRecord {
    MonZone Zone[2];            // 0 the monitor area, 1 the low zone
    u32 uImagePages;
    u64 uImageHostAddr;
    u64 uMmShAddr;              // the shared area; the buffer registry is at its start
    u64 uMmShHostAddr;
    u64 uReAreaBase;
    u64 uReCacheSize;
    u64 uExtraAreaBase;
    u32 uExtraAreaSize;
    u64 uLowMadBase;
    u32 uLowMadSize;
    u64 uFramesBase;
    u64 uFramesEnd;
    u64 uFrames2End;
    MAD* pSysSeg3USMad;
    MAD* pMonitorMad;
    Lookaside MadList;
    ListLink MappedMads;
    ListLink UnmappedMads;
};

extern MonLayoutRecord MonLayout;
// "kernel.protect_low_mad" as read at open.
extern u32 g_uProtectLowMad;

inline u64 MonBase() { return MonLayout.Zone[0].uBase; }

void MonLinSpaceInit();
// Lays out and checks the space at open from the placement the open kept
// in MonState.Param: 0, or -1, -2, -4, -5.
i32 InitMonitorStructure();
u32 GetGuestPhyAddrSpacePages();

MAD* MadCreate(u32 size, const char* name, u32 reserve);
void MadDestroy(MAD* mad);
void MadGrow(MAD* mad, u32 newSize);
u64 MadReserve(MAD* mad, u64 offset, u32 pages);
// Writes present PTEs for the host page frames; MAD_MAP_FAILED when a frame
// does not fit a PTE (nothing is mapped then).
u64 MadMapPages(MAD* mad, u64 offset, const u64* frames, u32 count, u32 flags);
void MadMapPagesLow(MAD* mad, u64 offset, const u64* frames, u32 count, u32 flags);
void MadUnmapPages(MAD* mad, u64 offset, u32 count);
// The PTE of the page at the offset, null where no page table exists.
u64* MadGetPte(MAD* mad, u64 offset);
// Sets (on = 1) or clears the cache-disable bit of the monitor page-table
// entries of [offset, offset + length) of the MAD.
void MadSetCacheDisable(MAD* mad, u64 offset, u64 length, u32 on);
u32 MadLookupBuffer(MAD* mad, u64 linear);

// At init: creates MonitorMad and maps the monitor buffers into it; 0 or -1.
i32 InitialMapping();

} // namespace Mon
