// Guest-physical memory: the range record, the per-page record, the access
// handler and the range tables, as MonState.GuestPhyMem keeps them. The
// operations are in PhysicalMem.h.
#pragma once

#include "MonTypes.h"
#include "AtomicOps.h"
#include "SeqLock.h"
#include "SpinLock.h"
#include "Core/LocksState.h"
#include "Std/List.h"
#include "Core/Pool/LookasideState.h"

namespace Mon {

// Guest page numbers and swap indices.
constexpr u32 PHY_NO_PAGE = 0xFFFFFFFF;
constexpr u64 PHY_NO_HOST_PAGE = ~0ull;
constexpr u32 PHY_NO_SWAP = 0xFFF00000;           // swap start of a range without swap backing
constexpr u32 PHY_MEM_LAST_PAGE_LIMIT = 0x204FFFF;
constexpr u32 PHY_MEM_MAX_RANGES = 256;

// Flags of PhyPageInfo; handlers ask for the same bits.
constexpr u32 PHY_PAGE_NO_ACCESS = 0x1;
constexpr u32 PHY_PAGE_WRITE_PROTECT = 0x2;
constexpr u32 PHY_PAGE_ACCESSED = 0x8;
constexpr u32 PHY_PAGE_DIRTY = 0x10;
constexpr u32 PHY_PAGE_NOTIFY_DIRECT = 0x20;
constexpr u32 PHY_PAGE_MIGRATE_TRACK = 0x1000;
constexpr u32 PHY_PAGE_HOST_PROTECT = 0x4000;
constexpr u32 PHY_PAGE_PROTECT_MASK = 0x1003;     // no access, write-protected, migration-tracked
constexpr u32 PHY_PAGE_WP_MASK = 0x1002;          // the write-protecting ones
// The bits a page keeps only while an armed handler asks for them.
constexpr u32 PHY_PAGE_HANDLER_MASK = PHY_PAGE_NO_ACCESS | PHY_PAGE_WRITE_PROTECT | PHY_PAGE_NOTIFY_DIRECT |
                                      PHY_PAGE_MIGRATE_TRACK | PHY_PAGE_HOST_PROTECT;

// Range types the memory map and the other modules look for.
enum PhyMemType : u32 {
    PHY_MEM_TYPE_CONVENTIONAL = 1,
    PHY_MEM_TYPE_VGA = 2,
    PHY_MEM_TYPE_ROM_FIRST = 3,                  // twelve 16 KB blocks, types 3 to 14
    PHY_MEM_TYPE_BIOS = 15,
    GUEST_PHY_MEM_TYPE_MIDDLE = 16,
    GUEST_PHY_MEM_TYPE_HIGH = 17,
    PHY_MEM_TYPE_FIRMWARE = 18,
    PHY_MEM_TYPE_VIDEO = 19,
    // The devices' register pages and windows.
    PHY_MEM_TYPE_APIC = 20,
    PHY_MEM_TYPE_IOAPIC = 21,
    PHY_MEM_TYPE_HPET = 24,
    PHY_MEM_TYPE_PCI_WINDOW = 26,
    PHY_MEM_TYPE_HOST_WINDOW = 28,
    PHY_MEM_TYPE_RCRB = 29,
    PHY_MEM_TYPE_MSIX_TABLE = 34,
    PHY_MEM_TYPE_NVS = 35,
};

struct PhyMemRange;
struct PhyPageHandler;

// A handler's link field; a page's chain runs from link field to link field.
struct PhyHandlerLink {
    PhyHandlerLink* pNext;
};

struct PhyPageInfo {
    u32 uFlags;
    u32 uMapChain;                 // shadow paging's back-link chain (monitor-base offset), 0 = none
    PhyHandlerLink* pHandlers;     // link field of the first handler, null = none
};
MON_CHECK_SIZE(PhyPageInfo, 16);

// The flags change by locked operations from any VCPU; every look reads
// the word whole.
inline u32 PhyPageFlags(const PhyPageInfo* info) { return AtomicReadRelaxed(&info->uFlags); }

// Host page that backs page `offset` of the range, or PHY_NO_HOST_PAGE.
using PhyMemMapPageFn = u64 (*)(PhyMemRange* range, u32 offset, u64 mode, u32 access);
using PhyMemUnmapPageFn = u32 (*)(PhyMemRange* range, u32 offset, u64* pte);
using PhyMemPageToSwapFn = u32 (*)(PhyMemRange* range, u32 offset);
using PhyMemSwapToPageFn = u32 (*)(PhyMemRange* range, u32 swapOffset);
using PhyMemRemoveFn = void (*)(PhyMemRange* range);

struct PhyMemRange {
    u32 uFirstPage;
    u32 uLastPage;                 // inclusive
    u32 uSwapStart;                // PHY_NO_SWAP without swap backing
    u32 uType;
    PhyPageInfo* pPageInfo;        // the creator's; null for none
    u64 uOwner;
    PhyMemMapPageFn pfnMapPage;
    PhyMemUnmapPageFn pfnUnmapPage;
    PhyMemPageToSwapFn pfnPageToSwap;
    PhyMemSwapToPageFn pfnSwapToPage;
    PhyMemRemoveFn pfnRemove;
    // Page-cache elements mapping pages of the range. Removal closes the
    // list (poisoned head) so that no element joins it afterwards.
    ListLink PhyCacheElements;
    SpinLock PhyCacheElementsListLock;
    RWLock Lock;                   // handler calls read, protection changes write
};
MON_CHECK_SIZE(PhyMemRange, 128);

// Handler callback: result bits PHY_HANDLER_RESULT_*.
using PhyPageHandlerFn = u32 (*)(u32 page, u32 offset, void* data, u32 length, u32 access, void* ownerData);

// uKey bits.
constexpr u32 PHY_HANDLER_OWNER_MASK = 0xFFFF;
constexpr u32 PHY_HANDLER_MMIO = 0x10000;
// uOption bits.
constexpr u32 PHY_HANDLER_ARMED = 0x1;
constexpr u32 PHY_HANDLER_ACTIVE = 0x3;
constexpr u32 PHY_HANDLER_DIRTY = 0x8;
// Callback results.
constexpr u32 PHY_HANDLER_RESULT_DIRTY = 0x1;
constexpr u32 PHY_HANDLER_RESULT_DISARM = 0x2;
// Callback access values.
constexpr u32 PHY_ACCESS_READ = 1;
constexpr u32 PHY_ACCESS_WRITE = 2;
constexpr u32 PHY_ACCESS_DIRECT_NOTICE = 0x20;
constexpr u32 PHY_ACCESS_CHANGED = 0xFFFFFFFF;

// Handler owner numbers with names.
enum PhyHandlerOwner : u32 {
    IOMEM_TYPE_PAGINGELEM_LEVEL1 = 1,
    IOMEM_TYPE_PAGINGELEM_LEVEL2 = 2,
    IOMEM_TYPE_PAGINGELEM_LEVEL3 = 3,
    IOMEM_TYPE_PAGINGELEM_LEVEL4 = 4,
    IOMEM_TYPE_ANAL_CODE = 8,
    IOMEM_TYPE_IO_AREA = 9,
    IOMEM_TYPE_READ_ONLY = 10,
    IOMEM_TYPE_DESCR_TABLE = 11,
    IOMEM_TYPE_APIC = 12,
    IOMEM_TYPE_IOAPIC = 13,
    IOMEM_TYPE_HPET = 32,
    IOMEM_TYPE_PCI_WINDOW = 33,
    IOMEM_TYPE_HOST_WINDOW = 36,
    IOMEM_TYPE_RCRB = 37,
    IOMEM_TYPE_RE_CODE = 39,
    IOMEM_TYPE_RE_DATA = 40,
    IOMEM_TYPE_MONITOR = 44,
    IOMEM_TYPE_NVS = 46,
    IOMEM_TYPE_MSIX_TABLE = 47,
};

// The option word sits beside the flags so that the record keeps its 56
// bytes with every field naturally aligned.
struct PhyPageHandler {
    u32 uKey;
    u32 uSubKey;
    u32 uOffset;                   // area start within the page
    u32 uLength;                   // area length within the page
    u32 uFlags;                    // protection asked for (PhyPageInfo bits)
    u32 uOption;                   // PHY_HANDLER_ARMED, _ACTIVE, _DIRTY
    u64 OwnerData[2];              // [0] is the context given at registration
    PhyPageHandlerFn pfnCallback;  // null: the handler only protects
    PhyHandlerLink Link;
};
MON_CHECK_SIZE(PhyPageHandler, 56);

// Reverse-map head or node of a video swap page.
struct PhyMemSwapRmap {
    PhyMemSwapRmap* pNext;
    PhyMemSwapRmap* pPrev;
    u32 uOffset;
    u32 _pad;
    PhyMemRange* pRange;
};
MON_CHECK_SIZE(PhyMemSwapRmap, 32);

struct PhyRangeEntry {
    u32 uFirst;
    u32 uLast;
    PhyMemRange* pRange;
};
MON_CHECK_SIZE(PhyRangeEntry, 16);

// Sorted by ascending first key; read lock-free under the sequence lock.
struct PhyRangeStorage {
    SeqLock Seq;
    u32 RangesCount;
    PhyRangeEntry Entries[PHY_MEM_MAX_RANGES];
};

// A record whose free waits until no VCPU can still hold it.
struct PhyMemRetired {
    ListLink Link;
    void* pObject;
    u64 uEpoch;
};

// Objects taken out of the tables go back to their lookaside lists only
// after every VCPU that was running has passed its run loop once since.
struct PhyMemGraceState {
    volatile u32 bReady;                  // set once the rest is initialised
    SpinLock Lock;
    ListLink Retired;                     // by ascending epoch
    volatile u32 uRetiredCount;           // on Retired: the look that needs no lock
    volatile u64 uEpoch;                  // of the last retirement
    volatile u64 uVcpuSeen[MAX_VCPUS];    // epoch each VCPU saw at its last pass
    Lookaside RetiredList;
};

struct ByteRing;

struct GuestPhyMemState {
    PhyRangeStorage Ranges;        // keyed by guest page
    PhyRangeStorage SwapRanges;    // swap-backed ranges, keyed by swap index
    Lookaside RangeList;
    Lookaside HandlerList;
    Lookaside RmapList;
    SpinLock SwapRmapsLock;
    PhyMemSwapRmap* pSwapRmaps;    // E heads, for swap indices R to R+E-1
    volatile u32* pProtectionBitmap;
    ByteRing* pDirtyProtectedRing;
    u64 VgaHostPages[64];
    PhyMemGraceState Grace;
};

} // namespace Mon
