// Monitor buffers: host memory known by type and index, each with a
// registry entry that records where the monitor and the host reach it.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum MonBufType : u32 {
    MON_ABORT_BUFFER = 102,
    VGA_STATE_MEMORY = 103,
    VGA_MEMORY = 104,
    APP_EXCH_BUFF_MEMORY = 105,
    SPACE_SWITCHER_MEMORY = 114,
    IDT_MEMORY = 115,
    DESCR_TAB_MEMORY = 116,
    TSS_MEMORY = 118,
    INT_HANDLERS_MEMORY = 119,
    ASYNC_MEMORY = 125,
    SYSSEG3_MEMORY = 126,
    PHY_MEM_MAN_MEMORY = 132,
    PHY_PAGE_INFO_MEMORY = 134,
    SWAP_PAGE_DESCR_MEMORY = 135,
    PHY_PAGES_HVT_MEMORY = 136,
    DYN_MON_MEMORY = 137,
    MONITOR_STACK_MEMORY = 138,
    MONITOR_SAFE_STACK_MEMORY = 139,
    DMM_DESC_MEMORY = 141,
    NET_BUFF_MEMORY = 150,
    NET_STATE_MEMORY = 151,
    PRFL_MEMORY = 170,
    DIRTY_PAGES_IDXS = 171,
    APP_MESSAGE_MEMORY = 172,
    IDE_REQUEST_MEMORY = 173,
    LSI_SCSI_DEV_MEMORY = 174,
    LSI_SCSI_IOC_MEMORY = 175,
    APIC_PHYSICAL_MEMORY = 500,
    SCSI_PHYSICAL_MEMORY = 503,
    VTD_API_MEMORY = 509,
    VTD_PMI_MEMORY = 510,
    RAM_INDX_MEMORY = 512,
    DYN_MON_L4GB_MEMORY = 513,
    HYPMON_DATA_TYPE = 514,
    SHADOW_APIC_MEMORY = 515,
    MSR_BITMAPS = 516,
    PCIE_CONTROL_MEMORY = 517,
    RING_LOG_BUFF_STATE = 518,
    PERF_COUNTERS_BUFFER = 519,
    SARE_DATA_BUF = 520,
    PMM_REQ_SYNC_DATA = 521,
    NPT_PAGETABLE = 522,
    MAP_BRIGHT_SUNNY = 523,
    VTD_PCI_CONFIG = 524,
    PHY_PAGE_CACHE_MEM = 525,
    HOST_APIC_MEM = 526,
    HVT_IOPM_MEM = 527,
    HVT_MSR_MEM = 528,
    DEBUGGER_BUFFER = 529,
    DECODE_TABLE_MEMORY = 530,
    RE_FRAME_MEMORY = 540,
    RE_IBCACHE_MEMORY = 541,
    RE_RECOV_TABLE_MEMORY = 542,
    E1000_BUFF_MEMORY = 550,
    ETRACE_MEMORY = 566,
    IRQ_AFFINITY_TABLE_MEMORY = 567,
    SWAP_RMAP_MEMORY = 569,
    MON_DBG_MEMORY = 570,
    STATS_INSTR_HASH = 571,
    MON_DYN_PHY_IDX_BUF = 572,
    PV_SHARE_MEMORY = 581,
    NATIVE_DESCR_MEMORY = 582,
    MIGRATE_PAGES_MEMORY = 583,
    MIGRATE_BITMAP_MEMORY = 584,
    WS_BITMAP_BUF = 585,
    CPU_STATE_BUF = 586,
    SOUND_BUFF_MEMORY = 600,
    ASYNCDEV_SHAREDINFO_BUFFER = 603,
    PROTECTION_BITMAP_MEMORY = 604,
    DIRTY_PROTECTED_PAGES_RBUF = 605,
    VIRTIO_RING_MEMORY = 606,
    MONEVENT_SHAREDINFO_BUFFER = 609,
    STATS_PER_CPU_MEMORY = 10000,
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

// Host-shared registry header at the start of the shared area MmSh; the
// entries follow it.
struct MonBufRegistry {
    volatile u32 uCount;    // entries in use (may pass the capacity)
    u32 uCapacity;          // entry slots
    u8 _rsv08[24];
};
MON_CHECK_OFFSET(MonBufRegistry, uCapacity, 4);
MON_CHECK_SIZE(MonBufRegistry, 32);

inline MonBufEntry* MonBufEntries(MonBufRegistry* registry)
{
    return reinterpret_cast<MonBufEntry*>(registry + 1);
}

// Flag bits the monitor tests.
constexpr u32 MONBUF_MAP_AT_START = 0x2000;

// Provisional until the registry lives in host-shared memory: records a
// buffer whose monitor address is already known (a null address forgets
// it). Returns 0, or -1 when the table is full.
i32 MonBufProvide(u32 type, u32 index, void* address, u32 size);

// Provisional: takes the registry from the shared area and checks it; the
// declarations come with the registry. 0 or -1.
i32 MonBufInit();
// Monitor buffer pages the host provides for the laid-out buffers.
u32 MonBufGetTotalVmmPageCount();
// Unlocks every buffer the monitor locked.
void MonBufUnlockAll();

const char* MonBufTypeName(u32 type);
void* MonBufGetAddr(u32 type, u32 index);
u32 MonBufGetSize(u32 type, u32 index);
void* MonBufAllocRetry(u32 type, u32 index);

} // namespace Mon
