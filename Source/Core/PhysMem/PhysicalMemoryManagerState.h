// The types of PhysicalMemoryManager.h, by value in monitor state: the prototypes stay
// in PhysicalMemoryManager.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/HostLink/MonitorBuffersState.h"
#include "Core/PhysMem/WsState.h"
#include "Std/List.h"

namespace Mon {

struct MON_PACKED PmmSharedHeader {
    volatile i32 iShrinkRequest;    // 0x00 pages the host wants back
    u32 uPreloadRequested;          // 0x04 host
    u32 uBlockPreload;              // 0x08 host
    u32 uActivePages;               // 0x0C
    u32 uInactivePages;             // 0x10
    u32 uIdlePages;                 // 0x14
    i64 iLimit;                     // 0x18 most pages the host locks for this VM (host)
    i64 iUsedVmm;                   // 0x20 pages locked for the monitor (host)
    u8 _rsv28[8];
    i64 iUsedGuest;                 // 0x30 pages locked for guest memory (host)
    i64 iBalloonActual;             // 0x38
    i64 iBalloonTarget;             // 0x40 host
    i64 iBalloonMin;                // 0x48 host
    u32 uBalloonFlags;              // 0x50
    i64 iWsMin;                     // 0x54 host
    i64 iWsMax;                     // 0x5C host
    // Odd while the host changes iWsMin and iWsMax (PmmWsBounds).
    volatile u32 uWsBoundsSeq;      // 0x64 host
    u8 _rsv68[12];
    i64 iBalloonMax;                // 0x74 host
    u32 uLargePages;                // 0x7C host
};
MON_CHECK_OFFSET(PmmSharedHeader, uActivePages, 0x0C);
MON_CHECK_OFFSET(PmmSharedHeader, iLimit, 0x18);
MON_CHECK_OFFSET(PmmSharedHeader, iUsedVmm, 0x20);
MON_CHECK_OFFSET(PmmSharedHeader, iUsedGuest, 0x30);
MON_CHECK_OFFSET(PmmSharedHeader, uBalloonFlags, 0x50);
MON_CHECK_OFFSET(PmmSharedHeader, iWsMin, 0x54);
MON_CHECK_OFFSET(PmmSharedHeader, iWsMax, 0x5C);
MON_CHECK_OFFSET(PmmSharedHeader, uWsBoundsSeq, 0x64);
MON_CHECK_OFFSET(PmmSharedHeader, iBalloonMax, 0x74);
MON_CHECK_SIZE(PmmSharedHeader, 128);

// The host's page counts, which it publishes while VCPUs run, read whole;
// each lies on an 8-byte boundary of the page-aligned header.
inline i64 PmmHostCount(const volatile PmmSharedHeader* h, u32 offset)
{
    return AtomicReadRelaxed(reinterpret_cast<const volatile i64*>(reinterpret_cast<const volatile u8*>(h) + offset));
}
#define PMM_HOST_COUNT(h, field) PmmHostCount(h, __builtin_offsetof(PmmSharedHeader, field))
inline i64 PmmLimit(const volatile PmmSharedHeader* h) { return PMM_HOST_COUNT(h, iLimit); }
inline i64 PmmUsedVmm(const volatile PmmSharedHeader* h) { return PMM_HOST_COUNT(h, iUsedVmm); }
inline i64 PmmUsedGuest(const volatile PmmSharedHeader* h) { return PMM_HOST_COUNT(h, iUsedGuest); }
#undef PMM_HOST_COUNT

// The working-set bounds lie off an 8-byte boundary, and the host changes
// them together (a setting, added RAM) while VCPUs run: each is read as two
// aligned halves, and the pair again while the host's sequence word was odd
// or moved meanwhile, so that a reader never sees one bound old and the
// other new.
struct PmmWsBoundsPair {
    i64 iMin;
    i64 iMax;
};
inline i64 PmmHalvesRead(const volatile PmmSharedHeader* h, u32 offset)
{
    const volatile u32* w = reinterpret_cast<const volatile u32*>(reinterpret_cast<const volatile u8*>(h) + offset);
    return (i64)((u64)AtomicReadRelaxed(w) | (u64)AtomicReadRelaxed(w + 1) << 32);
}
inline PmmWsBoundsPair PmmWsBounds(const volatile PmmSharedHeader* h)
{
    PmmWsBoundsPair b;
    u32 s;
    do {
        s = __atomic_load_n(&h->uWsBoundsSeq, __ATOMIC_ACQUIRE);
        while (s & 1) {
            HwPause();
            s = __atomic_load_n(&h->uWsBoundsSeq, __ATOMIC_ACQUIRE);
        }
        b.iMin = PmmHalvesRead(h, __builtin_offsetof(PmmSharedHeader, iWsMin));
        b.iMax = PmmHalvesRead(h, __builtin_offsetof(PmmSharedHeader, iWsMax));
        LoadFence();
    } while (__atomic_load_n(&h->uWsBoundsSeq, __ATOMIC_RELAXED) != s);
    return b;
}

constexpr u32 PMM_BLOCK_MAX_PAGES = 4096;
constexpr u32 PMM_RELEASE_MAX = 1024;
constexpr u32 PMM_STATUS_PENDING = 0xFF;
constexpr u32 PMM_STATUS_PENDING_RECOVERING = 0x800000FF;

// Host-shared: block k at byte 128 + k x sizeof(PmmRequestBlock) of
// PHY_MEM_MAN_MEMORY.
struct PmmRequestBlock {
    u32 uFirst;                     // first swap index of the lock request
    volatile u32 uUsers;            // VCPUs waiting for or taking in the answer; 0 = free
    volatile u32 uDone;             // a user copied the answer into the records
    u32 uCount;                     // entries
    u32 uPagesPerEntry;
    volatile u32 uStatus;           // PMM_STATUS_PENDING, then 0 for success
    volatile u64 HostPages[PMM_BLOCK_MAX_PAGES];   // one per page from uFirst on; 0 = not locked
    // The release area, used by the VCPU of the block's number.
    u32 uReleaseCount;
    volatile u32 uReleaseStatus;
    u32 ReleaseIndex[PMM_BLOCK_MAX_PAGES];
    u32 ReleaseDirty[32];           // bit i: the i-th listed index is dirty
};
MON_CHECK_OFFSET(PmmRequestBlock, uStatus, 0x14);
MON_CHECK_OFFSET(PmmRequestBlock, HostPages, 0x18);
MON_CHECK_OFFSET(PmmRequestBlock, uReleaseCount, 0x8018);
MON_CHECK_OFFSET(PmmRequestBlock, uReleaseStatus, 0x801C);
MON_CHECK_OFFSET(PmmRequestBlock, ReleaseIndex, 0x8020);
MON_CHECK_OFFSET(PmmRequestBlock, ReleaseDirty, 0xC020);
MON_CHECK_SIZE(PmmRequestBlock, 49312);

// Bytes of a block a new lock request clears: the fields up to the host pages.
constexpr u32 PMM_BLOCK_CLEAR_BYTES = 0x18 + 8 * PMM_BLOCK_MAX_PAGES;

inline u32 PmmMemorySize(u32 vcpus) { return (u32)sizeof(PmmSharedHeader) + vcpus * (u32)sizeof(PmmRequestBlock); }

// Payload of API_PMM_LOCK_PAGE and API_PMM_LOCK_BLOCK.
struct MON_PACKED PmmBlockRequest {
    u32 uBlock;
    u64 uFirstByte;                 // first swap index x 4096
    u32 uCount;
    u32 uPagesPerEntry;
    u32 uMode;                      // 0 page locks and lock-all, 1 bitmap preload
};
MON_CHECK_OFFSET(PmmBlockRequest, uFirstByte, 4);
MON_CHECK_OFFSET(PmmBlockRequest, uMode, 20);
MON_CHECK_SIZE(PmmBlockRequest, 24);

// Flags of SwapPageInfo.
constexpr u8 SWAP_PAGE_LOADING = 0x1;
constexpr u8 SWAP_PAGE_DIRTY = 0x4;
constexpr u8 SWAP_NO_BLOCK = 0xFF;

// One per swap index, in SWAP_PAGE_DESCR_MEMORY.
struct SwapPageInfo {
    volatile u32 uHostPage;         // 0 = not present; set and cleared atomically (read without WSLock)
    ListLink Links;                 // working-set list; self-linked on none
    volatile u32 uLockCount;
    u8 uFlags;
    u8 uBlock;                      // request block while loading, SWAP_NO_BLOCK otherwise
    u8 uState;                      // low nibble: list now; high nibble: list at the last bitmap save
    u8 uLastPeriod;
};
MON_CHECK_OFFSET(SwapPageInfo, Links, 8);
MON_CHECK_OFFSET(SwapPageInfo, uLockCount, 24);
MON_CHECK_SIZE(SwapPageInfo, 32);

// uFlags changes under the working-set lock, but the nested-paging fill
// and the dirty marking look at it without: whole-byte accesses.
inline u32 SwapPageHas(const SwapPageInfo* r, u8 flag) { return AtomicReadRelaxed(&r->uFlags) & flag; }
inline void SwapPageSet(SwapPageInfo* r, u8 flag) { AtomicOr8(&r->uFlags, flag); }
inline void SwapPageClear(SwapPageInfo* r, u8 flag) { AtomicAnd8(&r->uFlags, (u8)~flag); }

// Flags of PpFetchSwapPage and PpLockSwapPageForAccess.
constexpr u32 PP_FETCH_DIRTY = 0x1;
constexpr u32 PP_FETCH_LOCK = 0x2;
constexpr u32 PP_FETCH_IF_PRESENT = 0x4;
// Dirty argument of PpUnlockSwapPage from the page cache.
constexpr u32 PP_UNLOCK_DIRTY = 0x10;

// MonState.PhyMemMan.
struct PhyMemManState {
    WS Ws;
    u32 uPrefetchPages;             // "kernel.pp.prefetch_pages"
    u32 uTrackDirtyPages;           // "kernel.pp.track_dirty_pages"
    u32 uBalloonPeak;
};

// The working-set list a record is on (WsListId).
inline u8 SwapPageList(const SwapPageInfo* r) { return r->uState & 0xF; }

} // namespace Mon
