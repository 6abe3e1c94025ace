// The monitor's own buffers, declared once at open, and the pointers
// fetched once the layout has given them their monitor addresses.
#include "Core/HostLink/HostRet.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Re/ReCache.h"
#include "Core/Pool/Dmm.h"

namespace Mon {

u64 g_SysSeg3PhyPages[MAX_VCPUS * SYSSEG3_PAGES_PER_VCPU];
u64 g_PhyPagesHvtPhyPages[PHY_PAGES_HVT_PAGES];
u64 g_ShadowApicPhyPages[MAX_VCPUS];
u64 g_MsrBitmapsPhyPages[MAX_VCPUS];
u64 g_NptPageTablePhyPages[NPT_PAGETABLE_PAGES];
u64 g_ReFramePhyPages[RE_FRAME_PAGES];
u64 g_ReIbCachePhyPages[RE_IBCACHE_PAGES];
u64 g_ReRecovTablePhyPages[1];
u64 g_HvtIopmPhyPages[HVT_IOPM_PAGES];
u64 g_HvtMsrPhyPages[HVT_MSR_PAGES];

namespace {

// Bytes of a bitmap of x bits in whole 32-bit words.
u32 Bitmap(u32 x) { return ((x + 31) >> 3) & ~3u; }

u32 CeilDiv(u32 x, u32 d) { return (x + d - 1) / d; }

// The four levels of nested tables that map the guest-physical space.
u32 NestedTableSize()
{
    u32 p1 = CeilDiv(GetGuestPhyAddrSpacePages(), 512);
    u32 p2 = CeilDiv(p1, 512), p3 = CeilDiv(p2, 512), p4 = CeilDiv(p3, 512);
    return PAGE_SIZE * (p1 + p2 + p3 + p4);
}

void Declare(u32 type, u32 count, u32 size, u32 reserve, u32 flags)
{
    MonBufRegister(type, count, size, reserve, flags, nullptr, 0);
}

void FetchPerVcpu(u32 type, void** pointers)
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        pointers[v] = MonBufGetAddr(type, v);
}

} // namespace

void MonBufDeclareAll()
{
    const MonParamData& p = MonState.Param;
    u32 n = MonState.SmpData.uVcpuCount;
    u32 g = p.uGuestMemPages;
    u32 t = p.uGuestMemTotalPages;
    bool hp = p.uMemHotPlug != 0;
    bool vtd = p.uVtdParam != 0;

    Declare(MON_ABORT_BUFFER, 1, 32816, 0, 0x3E05);
    Declare(APP_EXCH_BUFF_MEMORY, 1, 132096, 0, 0x3E01);
    Declare(NET_STATE_MEMORY, 16, 318800, 0, 0x805);
    Declare(NET_BUFF_MEMORY, 16, 528384, 0, 0x805);
    Declare(E1000_BUFF_MEMORY, 16, 65536, 0, 0x805);
    Declare(APP_MESSAGE_MEMORY, n, 524, 0, 0x3E03);
    Declare(SPACE_SWITCHER_MEMORY, n, 4096, 0, 0x13C06);
    Declare(IDT_MEMORY, n, 4096, 0, 0x3E00);
    Declare(DESCR_TAB_MEMORY, n, 655360, 0, 0x3E00);
    Declare(TSS_MEMORY, n, 104, 0, 0x3E00);
    Declare(INT_HANDLERS_MEMORY, n, 16384, 0, 0x3E00);
    MonBufRegister(SYSSEG3_MEMORY, n, 7936, 0, 0x3E20, g_SysSeg3PhyPages, SYSSEG3_PAGES_PER_VCPU);
    Declare(PHY_MEM_MAN_MEMORY, 1, 49312 * n + 128, 0, 0x3E07);
    Declare(PHY_PAGE_INFO_MEMORY, 1, 16 * t, hp ? 0x20400000 : 0, 0xBE04);
    Declare(SWAP_PAGE_DESCR_MEMORY, 1, 32 * t, hp ? 0x40800000 : 0, 0xBE00);
    if (p.bHvtSupport)
        MonBufRegister(PHY_PAGES_HVT_MEMORY, 1, p.bVtxUsed ? 0x120000 : 0x60000, 0, 0x3E00, g_PhyPagesHvtPhyPages,
                       PHY_PAGES_HVT_PAGES);
    else if (MonState.CpuFeatures.uVendorCode == CPU_VENDOR_AMD)
        MonBufRegister(PHY_PAGES_HVT_MEMORY, 1, 4096, 0, 0x3E00, g_PhyPagesHvtPhyPages, PHY_PAGES_HVT_PAGES);
    Declare(MONITOR_STACK_MEMORY, n, 16384, 0, 0x3E01);
    Declare(MONITOR_SAFE_STACK_MEMORY, 1, 4096, 0, 0x3E00);
    // The layout places the below-4-GB part right behind the general one:
    // the pool takes the two as one range.
    MonBufRegister(DYN_MON_MEMORY, 1, DmmGetSize(), 0, 0x3E05, DMM.uGeneralPhyPages, DMM_MAX_GENERAL_PAGES);
    MonBufRegister(DYN_MON_L4GB_MEMORY, 1, DMM_L4GB_SIZE, 0, 0x3F07, DMM.uL4gbPhyPages, DMM_L4GB_PAGES);
    if (vtd) {
        Declare(VTD_API_MEMORY, 1, 4412, 0, 0x13E01);
        Declare(VTD_PMI_MEMORY, 1, 0x280000, 0, 0x3E00);
        Declare(RAM_INDX_MEMORY, 1, 8 * g, hp ? 0x10000000 : 0, 0x8806);
        Declare(VTD_PCI_CONFIG, 1, 40960, 0, 0x800);
    }
    Declare(HYPMON_DATA_TYPE, 1, 2340, 0, 0x3E03);
    Declare(SWAP_RMAP_MEMORY, 1, 32 * p.uGuestMem2Pages, hp ? 0x800000 : 0, 0x3E04);
    Declare(DIRTY_PAGES_IDXS, 1, Bitmap(t), hp ? 0x408000 : 0, 0xBE05);
    Declare(PRFL_MEMORY, 1, 1061312, 0, 0x3E01);
    if (p.bVtxUsed) {
        MonBufRegister(SHADOW_APIC_MEMORY, n, 4096, 0, 0x3E00, g_ShadowApicPhyPages, 1);
        MonBufRegister(MSR_BITMAPS, n, 4096, 0, 0x3E00, g_MsrBitmapsPhyPages, 1);
    }
    Declare(PERF_COUNTERS_BUFFER, 1, 819200, 0, 0x13E05);
    Declare(SARE_DATA_BUF, 1, 0x500000, 0, 0x805);
    Declare(PMM_REQ_SYNC_DATA, 1, 128, 0, 0x3E01);
    Declare(DEBUGGER_BUFFER, 1, 8192, 0, 0x3E01);
    if (p.bNestedPagingAllowed)
        MonBufRegister(NPT_PAGETABLE, 1, NestedTableSize(), hp ? 0x10304000 : 0, 0xBE01, g_NptPageTablePhyPages,
                       NPT_PAGETABLE_PAGES);
    Declare(MAP_BRIGHT_SUNNY, n, 4096, 0, 0x800);
    Declare(PHY_PAGE_CACHE_MEM, 1, PAGE_SIZE * PhyPageCacheWindowPages(), 0, 0x800);
    if (MonState.Ipi.uXApicBasePage)
        MonBufRegister(HOST_APIC_MEM, 1, 4096, 0, 0x2804, &MonState.Ipi.uXApicBasePage, 1);
    if (p.bHvtSupport)
        MonBufRegister(HVT_IOPM_MEM, 1, 0x3000, 0, 0x2804, g_HvtIopmPhyPages, HVT_IOPM_PAGES);
    if (p.bSvmUsed)
        MonBufRegister(HVT_MSR_MEM, 1, 8192, 0, 0x2804, g_HvtMsrPhyPages, HVT_MSR_PAGES);
    Declare(DECODE_TABLE_MEMORY, n, 32768, 0, 0x3E00);
    if (ReUsable()) {
        MonBufRegister(RE_FRAME_MEMORY, 1, ReGetCacheSize(), 0, 0x800, g_ReFramePhyPages, RE_FRAME_PAGES);
        MonBufRegister(RE_IBCACHE_MEMORY, 1, 0x80000, 0, 0x800, g_ReIbCachePhyPages, RE_IBCACHE_PAGES);
        MonBufRegister(RE_RECOV_TABLE_MEMORY, 1, 440, 0, 0x800, g_ReRecovTablePhyPages, 1);
    }
    Declare(STATS_PER_CPU_MEMORY, 1, 24488 * (n <= 1 ? 1 : n + 1), 0, 0x3E00);
    Declare(STATS_INSTR_HASH, n, 32768, 0, 0x3E00);
    Declare(MON_DYN_PHY_IDX_BUF, n, 32768, 0, 0x3E03);
    Declare(PV_SHARE_MEMORY, 1, (128 * (n + 1) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1), 0, 0x800);
    Declare(NATIVE_DESCR_MEMORY, n, 0x21000, 0, 0x3E00);
    Declare(MIGRATE_PAGES_MEMORY, 1, 2048, 0, 0x3E01);
    Declare(MIGRATE_BITMAP_MEMORY, 1, Bitmap(t), hp ? 0x408000 : 0, 0xBE01);
    Declare(PROTECTION_BITMAP_MEMORY, 1, Bitmap(g), hp ? 0x408000 : 0, 0xBE01);
    Declare(DIRTY_PROTECTED_PAGES_RBUF, 1, 4096, 0, 0x3E01);
    // The descriptors of the general pages and of the 288 below 4 GB.
    Declare(DMM_DESC_MEMORY, 1, 24 * CeilDiv(DmmGetSize(), PAGE_SIZE) + 24 * DMM_L4GB_PAGES, 0, 0x3E00);
    Declare(WS_BITMAP_BUF, 1, Bitmap(g), hp ? 0x400000 : 0, 0xBE05);
    Declare(CPU_STATE_BUF, 1, 6144, 0, 0x3E05);
    // A window holds the largest ring, 1024 entries in 8 pages.
    Declare(VIRTIO_RING_MEMORY, 64, 0x8000, 0, 0x800);
}

void MonBufFetchPointers()
{
    MonBufPointers& p = g_MonBufPtrs;
    p.pPhyPagesHvt = MonBufGetAddr(PHY_PAGES_HVT_MEMORY, 0);
    p.pCpuState = MonBufGetAddr(CPU_STATE_BUF, 0);
    MonState.pHypmonData = (HypmonData*)MonBufGetAddr(HYPMON_DATA_TYPE, 0);
    p.pPerfCounters = MonBufGetAddr(PERF_COUNTERS_BUFFER, 0);
    p.pStatsPerCpu = MonBufGetAddr(STATS_PER_CPU_MEMORY, 0);
    p.pWsBitmap = MonBufGetAddr(WS_BITMAP_BUF, 0);
    p.pAsyncDevSharedInfo = MonBufGetAddr(ASYNCDEV_SHAREDINFO_BUFFER, 0);
    FetchPerVcpu(SYSSEG3_MEMORY, p.pSysSeg3);
    FetchPerVcpu(SHADOW_APIC_MEMORY, p.pShadowApic);
    FetchPerVcpu(MSR_BITMAPS, p.pMsrBitmaps);
    FetchPerVcpu(DESCR_TAB_MEMORY, p.pDescrTab);
    FetchPerVcpu(TSS_MEMORY, p.pTss);
    FetchPerVcpu(NATIVE_DESCR_MEMORY, p.pNativeDescr);
    FetchPerVcpu(MONITOR_STACK_MEMORY, p.pMonitorStack);
    FetchPerVcpu(STATS_INSTR_HASH, p.pStatsInstrHash);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        p.MapBrightSunny[v].pPage = MonBufGetAddr(MAP_BRIGHT_SUNNY, v);
    p.pIrqAffinity = MonBufGetAddr(IRQ_AFFINITY_TABLE_MEMORY, 0);
    p.pAppExchBuff = MonBufGetAddr(APP_EXCH_BUFF_MEMORY, 0);
    p.pDebugger = MonBufGetAddr(DEBUGGER_BUFFER, 0);
    p.pAsync = MonBufGetAddr(ASYNC_MEMORY, 0);
    if (p.pAsync)
        MonBufGetPhyPages(ASYNC_MEMORY, 0, p.uAsyncPhyPages, ASYNC_MEMORY_PAGES);
    p.pPrfl = MonBufGetAddr(PRFL_MEMORY, 0);
    p.pSwapRmap = MonBufGetAddr(SWAP_RMAP_MEMORY, 0);
    p.pPhyPageCache = MonBufGetAddr(PHY_PAGE_CACHE_MEM, 0);
    p.pPhyPageInfo = MonBufGetAddr(PHY_PAGE_INFO_MEMORY, 0);
    p.pMigrateBitmap = MonBufGetAddr(MIGRATE_BITMAP_MEMORY, 0);
    p.pPmmReqSync = MonBufGetAddr(PMM_REQ_SYNC_DATA, 0);
    p.pPhyMemMan = MonBufGetAddr(PHY_MEM_MAN_MEMORY, 0);
    p.pSwapPageDescr = MonBufGetAddr(SWAP_PAGE_DESCR_MEMORY, 0);
    p.pDirtyPagesIdxs = MonBufGetAddr(DIRTY_PAGES_IDXS, 0);
    p.pHvtMsr = MonBufGetAddr(HVT_MSR_MEM, 0);
    p.pMonitorSafeStack = MonBufGetAddr(MONITOR_SAFE_STACK_MEMORY, 0);
}

} // namespace Mon
