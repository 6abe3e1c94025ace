// The types of MonitorBuffers.h, by value in monitor state: the prototypes stay
// in MonitorBuffers.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Buffer types: the name the logs print (also the enumerator) and the type.
#define MONBUF_TYPE_LIST(X) \
    X(MON_ABORT_BUFFER, 102) \
    X(VGA_STATE_MEMORY, 103) \
    X(VGA_MEMORY, 104) \
    X(APP_EXCH_BUFF_MEMORY, 105) \
    X(SPACE_SWITCHER_MEMORY, 114) \
    X(IDT_MEMORY, 115) \
    X(DESCR_TAB_MEMORY, 116) \
    X(TSS_MEMORY, 118) \
    X(INT_HANDLERS_MEMORY, 119) \
    X(ASYNC_MEMORY, 125) \
    X(SYSSEG3_MEMORY, 126) \
    X(PHY_MEM_MAN_MEMORY, 132) \
    X(PHY_PAGE_INFO_MEMORY, 134) \
    X(SWAP_PAGE_DESCR_MEMORY, 135) \
    X(PHY_PAGES_HVT_MEMORY, 136) \
    X(DYN_MON_MEMORY, 137) \
    X(MONITOR_STACK_MEMORY, 138) \
    X(MONITOR_SAFE_STACK_MEMORY, 139) \
    X(DMM_DESC_MEMORY, 141) \
    X(NET_BUFF_MEMORY, 150) \
    X(NET_STATE_MEMORY, 151) \
    X(PRFL_MEMORY, 170) \
    X(DIRTY_PAGES_IDXS, 171) \
    X(APP_MESSAGE_MEMORY, 172) \
    X(IDE_REQUEST_MEMORY, 173) \
    X(LSI_SCSI_DEV_MEMORY, 174) \
    X(LSI_SCSI_IOC_MEMORY, 175) \
    X(APIC_PHYSICAL_MEMORY, 500) \
    X(SCSI_PHYSICAL_MEMORY, 503) \
    X(VTD_API_MEMORY, 509) \
    X(VTD_PMI_MEMORY, 510) \
    X(RAM_INDX_MEMORY, 512) \
    X(DYN_MON_L4GB_MEMORY, 513) \
    X(HYPMON_DATA_TYPE, 514) \
    X(SHADOW_APIC_MEMORY, 515) \
    X(MSR_BITMAPS, 516) \
    X(PCIE_CONTROL_MEMORY, 517) \
    X(RING_LOG_BUFF_STATE, 518) \
    X(PERF_COUNTERS_BUFFER, 519) \
    X(SARE_DATA_BUF, 520) \
    X(PMM_REQ_SYNC_DATA, 521) \
    X(NPT_PAGETABLE, 522) \
    X(MAP_BRIGHT_SUNNY, 523) \
    X(VTD_PCI_CONFIG, 524) \
    X(PHY_PAGE_CACHE_MEM, 525) \
    X(HOST_APIC_MEM, 526) \
    X(HVT_IOPM_MEM, 527) \
    X(HVT_MSR_MEM, 528) \
    X(DEBUGGER_BUFFER, 529) \
    X(DECODE_TABLE_MEMORY, 530) \
    X(RE_FRAME_MEMORY, 540) \
    X(RE_IBCACHE_MEMORY, 541) \
    X(RE_RECOV_TABLE_MEMORY, 542) \
    X(E1000_BUFF_MEMORY, 550) \
    X(ETRACE_MEMORY, 566) \
    X(IRQ_AFFINITY_TABLE_MEMORY, 567) \
    X(SWAP_RMAP_MEMORY, 569) \
    X(MON_DBG_MEMORY, 570) \
    X(STATS_INSTR_HASH, 571) \
    X(MON_DYN_PHY_IDX_BUF, 572) \
    X(PV_SHARE_MEMORY, 581) \
    X(NATIVE_DESCR_MEMORY, 582) \
    X(MIGRATE_PAGES_MEMORY, 583) \
    X(MIGRATE_BITMAP_MEMORY, 584) \
    X(WS_BITMAP_BUF, 585) \
    X(CPU_STATE_BUF, 586) \
    X(SOUND_BUFF_MEMORY, 600) \
    X(ASYNCDEV_SHAREDINFO_BUFFER, 603) \
    X(PROTECTION_BITMAP_MEMORY, 604) \
    X(DIRTY_PROTECTED_PAGES_RBUF, 605) \
    X(VIRTIO_RING_MEMORY, 606) \
    X(MONEVENT_SHAREDINFO_BUFFER, 609) \
    X(STATS_PER_CPU_MEMORY, 10000)

enum MonBufType : u32 {
#define MONBUF_TYPE_ENUM(name, type) name = type,
    MONBUF_TYPE_LIST(MONBUF_TYPE_ENUM)
#undef MONBUF_TYPE_ENUM
};

// Host-shared registry entry.
struct MonBufEntry {
    u32 uType;              // MonBufType
    i16 iPart;              // 0, or previous part + 1 for a part added by extension
    u16 uIndex;
    i32 iRefCount;
    u32 uFlags;
    u32 uSize;              // bytes of this part
    u32 uReserve;           // bytes the buffer may grow to from this part's start; 0 when fixed
    u64 uPhyPagesAddr;      // monitor address of the u64 host page-index array, or 0
    u64 uMonAddr;           // 0 until laid out or given by the host
    u64 uHostKernelAddr;
    u64 uHostAppAddr;
    u64 uLockDesc;          // 0 when the monitor did not lock the pages
};
MON_CHECK_OFFSET(MonBufEntry, uType, 0);
MON_CHECK_OFFSET(MonBufEntry, iPart, 4);
MON_CHECK_OFFSET(MonBufEntry, uIndex, 6);
MON_CHECK_OFFSET(MonBufEntry, iRefCount, 8);
MON_CHECK_OFFSET(MonBufEntry, uFlags, 12);
MON_CHECK_OFFSET(MonBufEntry, uSize, 16);
MON_CHECK_OFFSET(MonBufEntry, uReserve, 20);
MON_CHECK_OFFSET(MonBufEntry, uPhyPagesAddr, 24);
MON_CHECK_OFFSET(MonBufEntry, uMonAddr, 32);
MON_CHECK_OFFSET(MonBufEntry, uHostKernelAddr, 40);
MON_CHECK_OFFSET(MonBufEntry, uHostAppAddr, 48);
MON_CHECK_OFFSET(MonBufEntry, uLockDesc, 56);
MON_CHECK_SIZE(MonBufEntry, 64);

// The registry at the start of the shared area MmSh; entries follow the
// header. Walks cover min(count, capacity) entries.
struct MonBufRegistry {
    volatile u32 uCount;    // entries in use; may pass the capacity after a refused reservation
    u32 uCapacity;
    u8 abHost[24];          // the host's
};
MON_CHECK_SIZE(MonBufRegistry, 32);

inline MonBufEntry* MonBufEntries(MonBufRegistry* registry) { return (MonBufEntry*)(registry + 1); }

// Entry flags the monitor acts on; 0x1, 0x100, 0x200 and 0x10000 are the
// host's.
constexpr u32 MONBUF_NEVER_UNLOCK = 0x2;        // nor map with its descriptor
constexpr u32 MONBUF_EXTEND_NO_CLEAR = 0x4;
constexpr u32 MONBUF_GUARD_PAGE = 0x8;
constexpr u32 MONBUF_READ_ONLY = 0x10;
constexpr u32 MONBUF_USER = 0x20;
constexpr u32 MONBUF_LOCK_AT_INIT = 0x400;
constexpr u32 MONBUF_LAID_OUT = 0x800;
constexpr u32 MONBUF_MAP_HPC = 0x1000;
constexpr u32 MONBUF_MAP_AT_START = 0x2000;
constexpr u32 MONBUF_MAP_LOW = 0x4000;
constexpr u32 MONBUF_TOTAL_SIZE_ONLY = 0x8000;

constexpr u32 MONBUF_ANONYMOUS = 0xFFFFFFFE;    // type of an entry added by address
// Where the page indices gathered at init wait until the monitor space maps
// the buffers.
constexpr u64 MONBUF_TEMP_PHY_IDX_ADDR = 0x89000;
struct MAD;

// A per-VCPU record whose first word is that VCPU's MAP_BRIGHT_SUNNY page;
// the rest belongs to its user.
struct MapBrightSunnyVcpu {
    void* pPage;
    u8 _rsv[32];
};
MON_CHECK_SIZE(MapBrightSunnyVcpu, 40);

constexpr u32 ASYNC_MEMORY_PAGES = 65;

// Monitor addresses of the buffers that modules reach through fixed
// pointers (HYPMON_DATA_TYPE goes to MonState.pHypmonData).
struct MonBufPointers {
    void* pPhyPagesHvt;
    void* pCpuState;
    void* pPerfCounters;
    void* pStatsPerCpu;
    void* pWsBitmap;
    void* pAsyncDevSharedInfo;
    void* pSysSeg3[MAX_VCPUS];
    void* pShadowApic[MAX_VCPUS];
    void* pMsrBitmaps[MAX_VCPUS];
    void* pDescrTab[MAX_VCPUS];
    void* pTss[MAX_VCPUS];
    void* pNativeDescr[MAX_VCPUS];
    void* pMonitorStack[MAX_VCPUS];
    void* pStatsInstrHash[MAX_VCPUS];
    MapBrightSunnyVcpu MapBrightSunny[MAX_VCPUS];
    void* pIrqAffinity;
    void* pAppExchBuff;
    void* pDebugger;
    void* pAsync;
    u64 uAsyncPhyPages[ASYNC_MEMORY_PAGES];
    void* pPrfl;
    void* pSwapRmap;
    void* pPhyPageCache;
    void* pPhyPageInfo;
    void* pMigrateBitmap;
    void* pPmmReqSync;
    void* pPhyMemMan;
    void* pSwapPageDescr;
    void* pDirtyPagesIdxs;
    void* pHvtMsr;
    void* pMonitorSafeStack;
};

// Page-index arrays of the monitor's own that the declarations hand to the
// registry, which fills them at init; their modules read them.
constexpr u32 SYSSEG3_PAGES_PER_VCPU = 2;
constexpr u32 PHY_PAGES_HVT_PAGES = 288;
constexpr u32 NPT_PAGETABLE_PAGES = 66308;
constexpr u32 RE_FRAME_PAGES = 1024;
constexpr u32 RE_IBCACHE_PAGES = 128;
constexpr u32 HVT_IOPM_PAGES = 3;
constexpr u32 HVT_MSR_PAGES = 2;

} // namespace Mon
