// The layout of the monitor's linear space, the MADs and their
// installation into address-space contexts, and the monitor PTE operations
// over the current monitor paging operations.
#include "Core/MonLinSpace.h"
#include "Core/MonHostPage.h"
#include "HwHostPages.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/PhysMem/HostMem.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Paging/SystemFlags.h"
#include "Re/ReCache.h"
#include "Re/ReTranslatorState.h"
#include "SpinLock.h"
#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/HostLink/HostRetState.h"

#define MON_SOURCE_FILE "Core\\MonLinSpace"

namespace Mon {

MonLayoutRecord MonLayout;
u32 g_uProtectLowMad;

namespace {

constexpr u64 MB2 = 0x200000;
constexpr u64 MB4 = 0x400000;
constexpr u32 MAX_IMAGE_PAGES = 9000;   // SELF_MONITOR_PAGES
constexpr u32 MMSH_PAGES = 32;
constexpr u32 MAD_LIST_ID = 24;
constexpr u32 FRAME_BYTES = 8192;       // per VCPU in the low zone
constexpr u32 LOW_PAGE_BITS = 1024;
// Directory entry of a large chunk: P, RW, US, PS, G.
constexpr u64 MAD_LARGE_PDE_BITS = 0x187;
constexpr u64 MAD_PDE_BITS = 0x7;

// The page array of the image while InitialMapping enters it (inside the
// host call, the host's page numbers need a place to go).
u64 s_ImagePages[MAX_IMAGE_PAGES];

u32 VcpuCount() { return MonState.SmpData.uVcpuCount; }

u32 DefaultFramesBase(i32 osType)
{
    u32 t = (u32)osType;
    if (t >= 0x700 && t <= 0x7FF)
        return 0x80000000;
    if ((t >= 0x800 && t <= 0x802) || (t >= 0x810 && t <= 0x8FF))
        return 0x90000000;
    switch (t) {
    case 0x803: case 0x804: return 0xE8000000;
    case 0x805: return 0xB0000000;
    case 0x806: case 0x807: case 0x808: return 0xA1000000;
    case 0x809: return 0xE4000000;
    case 0x80A: return 0xF8000000;
    case 0x80B: return 0xD1000000;
    case 0x80C: case 0x80D: case 0x80E: case 0x80F: return 0xEE000000;
    }
    if (t >= 0x900 && t <= 0x9FF)
        return 0x72000000;
    if ((t >= 0xA00 && t <= 0xBFF) || (t >= 0xE00 && t <= 0xFFF))
        return 0x70000000;
    return 0x90000000;
}

// "MAD %p=[ ... ]", the MAD as the abort and diagnostic lines show it.
struct MadText {
    char text[128];
    explicit MadText(const MAD* mad)
    {
        if (snprintf(text, sizeof text, "MAD %p=[ %s sz=%p map=%p,%u,%u ]", mad, mad->pszName,
                     (void*)(uptr)mad->uSize, (void*)mad->uMappedAddr, mad->uModeMask, mad->uViewFlags) < 0)
            text[sizeof text - 1] = 0;
    }
};

MON_NORETURN void MadOffsetAbort(const MAD* mad, u64 offset)
{
    MadText t(mad);
    MON_ABORT("PANIC@34.100(%#llx, %#x, %s)", (unsigned long long)offset, mad->uSize, t.text);
}

MON_NORETURN void MadTooBigAbort(u64 size)
{
    MON_ABORT("PANIC@304.13(%u,%u)", (u32)(size >> 10), (u32)(MAD_MAX_SIZE >> 10));
}

SpinLock g_MadGrowLock = SPINLOCK_INITIALIZER;

u64* MadNewTablePage()
{
    auto* p = (u64*)DmmAllocPage(DMM_POOL_GENERAL);
    memset(p, 0, PAGE_SIZE);
    return p;
}

u64* MadTable(const MAD* mad, u32 pageTable)
{
    u64* dir = mad->pDir[pageTable >> 9];
    return dir ? (u64*)(uptr)dir[pageTable & 511] : nullptr;
}

// The size up to which a MAD's tables exist; growth publishes it last.
u32 MadSize(const MAD* mad) { return AtomicRead32(&mad->uSize); }

// Page tables for [start, end). Growth never moves or frees tables; every
// 2 MB of the new span gets its table, in each gigabyte it reaches. The
// page cache maps through the one monitor MAD from every VCPU, so two VCPUs
// may grow it at once: the growth is serialised and the new size published
// only once its tables are in place.
u64 MadGrowSpan(MAD* mad, u64 start, u64 end)
{
    if (end <= MadSize(mad))
        return start;
    if (end > MAD_MAX_SIZE)
        MadTooBigAbort(end);
    SpinLockAcquire(&g_MadGrowLock, MON_LOCK_SITE("&g_MadGrowLock"));
    const u64 size = mad->uSize;
    if (end > size) {
        u64 firstChunk = size >> 21;
        u64 lastChunk = (end - 1) >> 21;
        for (u64 gb = size >> 30; gb <= (end - 1) >> 30; gb++) {
            if (!mad->pDir[gb])
                mad->pDir[gb] = MadNewTablePage();
            u64 chunk = gb == (size >> 30) ? firstChunk : gb << 9;
            for (; chunk <= lastChunk && (chunk >> 9) == gb; chunk++)
                if (!mad->pDir[gb][chunk & 511])
                    mad->pDir[gb][chunk & 511] = (u64)(uptr)MadNewTablePage();
        }
        mad->uPageTableCount = (u32)((end + 0x1FFFFF) >> 21);
        AtomicWrite32(&mad->uSize, (u32)end);
    }
    SpinLockRelease(&g_MadGrowLock, MON_LOCK_SITE("&g_MadGrowLock"));
    return start;
}

u64 MadSpanStart(const MAD* mad, u64 offset) { return offset == MAD_APPEND ? mad->uSize : offset; }

u64 MadPteValue(u64 frame, u32 flags)
{
    u64 pte = ((frame & (MON_PTE_FRAME_LIMIT - 1)) << PAGE_SHIFT) | MON_PTE_G | MON_PTE_P;
    if (flags & MAD_MAP_WRITABLE)
        pte |= MON_PTE_RW;
    if (flags & MAD_MAP_USER)
        pte |= MON_PTE_US;
    return pte;
}

// The PTE at an offset, after the size check.
volatile u64* MadPteChecked(MAD* mad, u64 offset)
{
    if (offset > MadSize(mad))
        MadOffsetAbort(mad, offset);
    return MadGetPte(mad, offset);
}

void MadSetPteBit(MAD* mad, u64 offset, u64 length, u64 bit, u32 on)
{
    for (u64 at = offset; at < offset + length; at += PAGE_SIZE) {
        volatile u64* pte = MadPteChecked(mad, at);
        if (!pte)
            continue;
        if (on & 1)
            AtomicOr64(pte, bit);
        else
            AtomicAnd64(pte, ~bit);
    }
}

u32 MadTestAndClearBit(MAD* mad, u64 offset, u64 bit)
{
    volatile u64* pte = MadPteChecked(mad, offset);
    return pte && (AtomicAnd64(pte, ~bit) & bit) ? 1 : 0;
}

// The ring-3 split: guest ring 3 runs on the user view alone.
bool RingThreeSplit() { return MonState.Param.uSmartAppAccel == 1 && MonState.Param.uReRingComp != 0; }

MAD* MadOfLink(ListLink* link) { return LIST_ELEMENT(link, MAD, Link); }

#define FOR_EACH_MAPPED_MAD(m)                                                                           \
    for (ListLink *m##Link = MonLayout.MappedMads.pNext, *m##Next = m##Link->pNext;                      \
         m##Link != &MonLayout.MappedMads; m##Link = m##Next, m##Next = m##Link->pNext)                  \
        if (MAD* m = MadOfLink(m##Link); true)

VcpuPagingState& PagingOf(u32 vcpu) { return MonState.PagingCache.Vcpu[vcpu]; }

MonitorContext* RootContext(ShadowTable* root) { return ShadowTreeContext(root->pNodes); }

// Clears a span of a MAD and invalidates it here and, by IPI, everywhere.
void MadClearSpan(MAD* mad, u64 offset, u32 count)
{
    for (u32 k = 0; k < count; k++)
        if (volatile u64* pte = MadPteChecked(mad, offset + (u64)k * PAGE_SIZE))
            AtomicWrite64(pte, 0);
    if (count == 1)
        HwInvlpg(mad->uMappedAddr + offset);
    else
        MonFlushLocalTlbGlobal();
    u32 n = VcpuCount();
    u32 all = n >= 32 ? ~0u : (1u << n) - 1;
    SendMonIPI(all & ~(1u << GetCurrentVcpuNumber()), MON_IPI_GLOBAL_TLB_FLUSH,
               MonState.Param.uVpidParam ? VCPU_RUN_IN_MONITOR | VCPU_RUN_IN_GUEST : VCPU_RUN_IN_MONITOR);
}

// The own MADs MonLinSpaceMapPage and MonLinSpaceUnmapPages reach: every
// root's on the roots list, then the home and current roots' of started
// VCPUs.
template <typename Fn> void ForEachRootLowMad(Fn fn)
{
    PagingCacheState& pc = MonState.PagingCache;
    for (ListLink* l = pc.Roots.pNext; l && l != &pc.Roots; l = l->pNext) {
        ShadowTable* root = LIST_ELEMENT(l, ShadowTable, Link);
        if (root->pLowMad)
            fn(root->pLowMad);
    }
    for (u32 v = 0; v < VcpuCount(); v++) {
        if (!VcpuStarted(v))
            continue;
        ShadowTable* roots[] = {PagingOf(v).pHomeRoot, PagingOf(v).pCurrentRoot};
        for (ShadowTable* root : roots)
            if (root && root->pLowMad)
                fn(root->pLowMad);
    }
}

} // namespace

// --- layout and start-up -------------------------------------------------------

void MonFlushLocalTlbGlobal()
{
    u64 cr4 = HwReadCr(4);
    HwWriteCr(4, cr4 ^ CR4_PGE);
    HwWriteCr(4, cr4);
}

void MonLinSpaceInit()
{
    LookasideInit(&MonLayout.MadList, sizeof(MAD), MAD_LIST_ID, nullptr, 0, LOOKASIDE_ZERO_OBJECTS,
                  DMM_POOL_GENERAL, 8);
    ListInit(&MonLayout.MappedMads);
    ListInit(&MonLayout.UnmappedMads);
}

u32 GetGuestPhyAddrSpacePages()
{
    u32 pages = MonState.Param.uGuestMemPages;
    if (pages > 0xB0000)
        pages += 0x50000;
    return pages < 0x100000 ? 0x100000 : pages;
}

i32 InitMonitorStructure()
{
    MonLayoutRecord& l = MonLayout;
    const MonParamData& p = MonState.Param;
    l.Zone[0].uBase = p.uMonBase;
    l.uImagePages = (u32)p.uMonAreaPages;
    l.uImageHostAddr = p.uMonAreaLockDesc;
    l.uMmShAddr = p.uMmShAddr;
    l.uMmShHostAddr = p.uMmShLockDesc;
    g_uProtectLowMad =
        SystemFlagGetU32("kernel.protect_low_mad", ((u32)p.iOsType & 0xFFFFFF00) == 0xB00 ? 0 : 1);
    u64 base = l.Zone[0].uBase;
    if (base & (MB4 - 1)) {
        OutputToLog(0, "[InitMonitorStructure] Misaligned Monitor base 0x%llx", (unsigned long long)base);
        return -1;
    }
    if (l.uImagePages > MAX_IMAGE_PAGES) {
        OutputToLog(0, "Increase SELF_MONITOR_PAGES (%u,%u)", l.uImagePages, MAX_IMAGE_PAGES);
        return -1;
    }
    u64 imageBytes = (u64)l.uImagePages * PAGE_SIZE;
    if (l.uMmShAddr < base + imageBytes) {
        OutputToLog(0, "[InitMonitorStructures] crossing of MmSh with MonBin (%llx+%x) vs %llx",
                    (unsigned long long)base, (u32)imageBytes, (unsigned long long)l.uMmShAddr);
        return -1;
    }

    // The 32 shared pages come first, then the buffers laid out at open,
    // then one scratch page per VCPU.
    u64 offset = l.uMmShAddr - base + MMSH_PAGES * PAGE_SIZE;
    MonBufLayout(&offset, base);
    for (u32 v = 0; v < VcpuCount(); v++)
        PagingOf(v).uScratchLinear = base + offset + (u64)v * PAGE_SIZE;
    offset += (u64)VcpuCount() * PAGE_SIZE;
    u64 areaSize = (offset + MB4 - 1) & ~(MB4 - 1);
    l.Zone[0].uSize = (u32)areaSize;

    u64 frames = g_uProtectLowMad ? 0xFFC00000 : SystemFlagGetU32("vm.frames_base", DefaultFramesBase(p.iOsType));
    l.Zone[1].uBase = l.uLowMadBase = l.uFramesBase = frames;
    u64 end = frames + (u64)FRAME_BYTES * VcpuCount();
    if (ReUsable()) {
        l.uFramesEnd = end;
        l.uFrames2End = end + 0x80000;
        l.uReAreaBase = end + 0x81000;
        l.uReCacheSize = ReGetCacheSize();
        end = l.uReAreaBase + l.uReCacheSize;
    }
    l.uLowMadSize = l.Zone[1].uSize = (u32)(end - frames);
    if (end > 0x100000000ull) {
        OutputToLog(0, "[InitMonitorStructure] Monitor low mem part is too big (0x%zx, 0x%zx)", (size_t)frames,
                    (size_t)(end - frames));
        return -2;
    }
    l.Zone[0].uVcpuMask = l.Zone[1].uVcpuMask = ~0ull;

    u64 areaEnd = base + areaSize;
    u64 lowEnd = frames + l.Zone[1].uSize;
    if ((base <= frames && frames < areaEnd) || (frames <= base && base < lowEnd)) {
        OutputToLog(0, "[Init] Monitor and frames Xing %p..%p vs %p..%p", (void*)base, (void*)areaEnd, (void*)frames,
                    (void*)lowEnd);
        return -4;
    }
    if (((frames >> 30) & 0x1FF) != (((lowEnd - 1) >> 30) & 0x1FF)) {
        OutputToLog(0, "[Init] Frames cross PDPT limit %p..%p", (void*)frames, (void*)lowEnd);
        return -5;
    }
    // Every address space holds the monitor area with one directory-pointer
    // table and at most two page directories of its own.
    if ((base >> 39) != ((areaEnd - 1) >> 39) || ((areaEnd - 1) >> 30) - (base >> 30) > 1) {
        OutputToLog(0, "[InitMonitorStructure] Monitor area %p..%p touches more than two 1 GB slots", (void*)base,
                    (void*)areaEnd);
        return -6;
    }
    OutputToLog(0, "[Init] Mon (%p,%u mb) (bin=%u mb, %u vcpu, %u mb swap)", (void*)base, l.Zone[0].uSize >> 20,
                l.uImagePages >> 8, VcpuCount(), p.uGuestMemTotalPages >> 8);
    OutputToLog(0, "[Init] frame (%p..%p), lowMad (%p..%p), re(%p..%p)", (void*)frames, (void*)lowEnd,
                (void*)l.uLowMadBase, (void*)(l.uLowMadBase + l.uLowMadSize), (void*)l.uReAreaBase,
                (void*)(l.uReAreaBase + l.uReCacheSize));
    return 0;
}

i32 InitialMapping()
{
    MonLayoutRecord& l = MonLayout;
    if (l.Zone[0].uSize >= MAD_MAX_SIZE)
        MadTooBigAbort(l.Zone[0].uSize);
    MAD* mad = MadCreate(0, "MonitorMad", 0);
    l.pMonitorMad = mad;

    u64 desc = 0;
    if (GatherPhyPages(l.uImageHostAddr, 0, l.uImagePages, &desc, s_ImagePages, mad, 0, MAD_MAP_WRITABLE)) {
        OutputToLog(0, "Failed to map monitor. desc=%llx, sz=%u, mad=%p", (unsigned long long)l.uImageHostAddr,
                    l.uImagePages, mad);
        return -1;
    }
    if (GatherPhyPages(l.uMmShHostAddr, 0, MMSH_PAGES, &desc, s_ImagePages, mad, l.uMmShAddr - MonBase(),
                       MAD_MAP_WRITABLE)) {
        OutputToLog(0, "Failed to map MmSh. addr=%llx", (unsigned long long)l.uMmShHostAddr);
        return -1;
    }
    MonBufMapToLinSpace(mad);
    // Every 2 MB of the area has its page table before any context holds
    // the MAD: later mappings (the scratch pages) need no installation.
    MadGrow(mad, l.Zone[0].uSize);
    InitialMappingInstall();
    return 0;
}

void InitialMappingInstall()
{
    MonLayoutRecord& l = MonLayout;
    MapMAD(MonitorContextOfVcpu(0), l.pMonitorMad, MonBase(), MON_VIEW_BOTH, MAD_MODE_SOFTWARE | MAD_MODE_HVT);
    for (u32 v = 0; v < VcpuCount(); v++) {
        ShadowTable* root = PagingOf(v).pCurrentRoot;
        if (v == 0 || !root)
            continue;
        MonLinSpaceMapAllMads(RootContext(root), MON_VIEW_BOTH);
    }
    RootLowMadCreate(PagingOf(0).pCurrentRoot, 0);
    if (RingThreeSplit()) {
        if (l.uLowMadSize >= MAD_MAX_SIZE)
            MadTooBigAbort(l.uLowMadSize);
        l.pSysSeg3USMad = MadCreate(l.uLowMadSize, "SysSeg3USMad", 1);
        MapMAD(MonitorContextOfVcpu(0), l.pSysSeg3USMad, l.uLowMadBase, MON_VIEW_USER, MAD_MODE_SOFTWARE);
    }
}

void MonModulePrintInfo()
{
    const MonLayoutRecord& l = MonLayout;
    u64 base = MonBase();
    OutputToLog(0, "mon.module.start = %.8p", (void*)base);
    OutputToLog(0, "mon.module.finish = %.8p", (void*)(base + (u64)l.uImagePages * PAGE_SIZE - 1));
    OutputToLog(0, "mon.module.code = %u kB", l.uImagePages * 4);
    OutputToLog(0, "mon.module.mon_mad = %u MB", l.pMonitorMad ? l.pMonitorMad->uSize >> 20 : 0);
    OutputToLog(0, "mon.module.lin = %.8zx .. %.8zx", (size_t)base, (size_t)(base + l.Zone[0].uSize));
    OutputToLog(0, "mon.module.low_mem = %.8zx ..frames.. %.8zx ..system.. %.8zx ..ss3.. %.8zx",
                (size_t)l.Zone[1].uBase, (size_t)l.uLowMadBase, (size_t)(l.uLowMadBase + l.uLowMadSize),
                (size_t)(l.uExtraAreaBase + l.uExtraAreaSize));
    OutputToLog(0, "mon.module.re_frames[g] = %.8zx .. %.8zx", (size_t)l.uReAreaBase,
                (size_t)(l.uReAreaBase + l.uReCacheSize - 1));
    u64 m = l.uReAreaBase - g_ReTranslator.Cache.uGuestBase + g_ReTranslator.Cache.uMonBase;
    OutputToLog(0, "mon.module.re_frames[m] = %.8zx .. %.8zx", (size_t)m, (size_t)(m + l.uReCacheSize - 1));
}

// --- MAD records -------------------------------------------------------------

MAD* MadCreate(u32 size, const char* name, u32 reserve)
{
    if (size >= MAD_MAX_SIZE)
        MadTooBigAbort(size);
    auto* mad = (MAD*)LookasideAlloc(&MonLayout.MadList);
    mad->pszName = name;
    ListInit(&mad->CodePages);
    if (reserve)
        MadGrow(mad, size);
    ListInsertTail(&MonLayout.UnmappedMads, &mad->Link);
    return mad;
}

void MadDestroy(MAD* mad)
{
    for (u32 t = 0; t < mad->uPageTableCount; t++)
        if (u64* table = MadTable(mad, t))
            DmmFreePage(table);
    for (u64* dir : mad->pDir)
        if (dir)
            DmmFreePage(dir);
    ListRemove(&mad->Link);
    // The translator's code-page attachments go with the translator's
    // records; none exist while it is not built.
    LookasideFree(mad);
}

void MadGrow(MAD* mad, u32 newSize) { MadGrowSpan(mad, mad->uSize, newSize); }

u64 MadReserve(MAD* mad, u64 offset, u32 pages)
{
    u64 start = MadSpanStart(mad, offset);
    return MadGrowSpan(mad, start, start + (u64)pages * PAGE_SIZE);
}

u32 MadCopy(MAD* source, MAD* target)
{
    if (target->uSize || target->pDir[0] || target->pDir[1])
        MON_ABORT("PANIC#304.111");
    target->uSize = source->uSize;
    target->uPageTableCount = source->uPageTableCount;
    memcpy(target->LargeChunks, source->LargeChunks, sizeof target->LargeChunks);
    for (u32 gb = 0; gb < 2; gb++) {
        if (!source->pDir[gb])
            continue;
        target->pDir[gb] = MadNewTablePage();
        for (u32 i = 0; i < 512; i++) {
            auto* table = (u64*)(uptr)source->pDir[gb][i];
            if (!table)
                continue;
            u64* copy = MadNewTablePage();
            memcpy(copy, table, PAGE_SIZE);
            target->pDir[gb][i] = (u64)(uptr)copy;
        }
    }
    return target->uSize;
}

u64* MadGetPte(MAD* mad, u64 offset)
{
    if (offset > MadSize(mad))
        MadOffsetAbort(mad, offset);
    if (offset >= MAD_MAX_SIZE)
        return nullptr;
    u64* table = MadTable(mad, (u32)(offset >> 21));
    return table ? &table[(offset >> PAGE_SHIFT) & 511] : nullptr;
}

u64 MadMapPages(MAD* mad, u64 offset, const u64* frames, u32 count, u32 flags)
{
    // A frame beyond the PTE's frame field would map some other page.
    for (u32 k = 0; k < count; k++) {
        if (frames[k] >= MON_PTE_FRAME_LIMIT) {
            OutputToLog(0, "[MAD] host page %#llx does not fit a page-table entry (%s)",
                        (unsigned long long)frames[k], mad->pszName);
            return MAD_MAP_FAILED;
        }
    }
    u64 start = MadSpanStart(mad, offset);
    MadGrowSpan(mad, start, start + (u64)count * PAGE_SIZE);
    for (u32 k = 0; k < count; k++)
        *MadPteChecked(mad, start + (u64)k * PAGE_SIZE) = MadPteValue(frames[k], flags);
    return start;
}

void MadMapPagesLow(MAD* mad, u64 offset, const u64* frames, u32 count, u32 flags)
{
    if (count % 512)
        MON_ABORT("PANIC@304.102 %u", count);
    // Whole 2 MB chunks at 2 MB offsets, anywhere a MAD reaches.
    if ((offset & (MB2 - 1)) || offset + (u64)count * PAGE_SIZE > MAD_MAX_SIZE)
        MON_ABORT("PANIC@304.100(%#llx)", (unsigned long long)offset);
    for (u32 c = 0; c < count / 512; c++) {
        const u64* chunk = frames + c * 512;
        for (u32 j = 0; j < 512; j++)
            if (chunk[j] != chunk[0] + j)
                MON_ABORT("PANIC@304.103 { 0x%X, 0x%X }", (u32)chunk[0], (u32)chunk[j]);
    }
    if (MadMapPages(mad, offset, frames, count, flags) == MAD_MAP_FAILED)
        return;
    // A 2 MB entry needs a 2 MB-aligned frame; an unaligned chunk keeps its
    // 512 page entries.
    for (u32 c = 0; c < count / 512; c++) {
        if (frames[c * 512] & 511)
            continue;
        u64 bit = (offset >> 21) + c;
        mad->LargeChunks[bit >> 6] |= 1ull << (bit & 63);
    }
}

void MadUnmapPages(MAD* mad, u64 offset, u32 count) { MadClearSpan(mad, offset, count); }

void MadSetPte(MAD* mad, u64 offset, u64 frame, u32 flags)
{
    if (volatile u64* pte = MadPteChecked(mad, offset))
        AtomicWrite64(pte, MadPteValue(frame, flags));
}

u64 MadTablePfn(MAD* mad, u32 pageTable)
{
    u64* table = MadTable(mad, pageTable);
    return table ? DmmCheckPage(table) : 0;
}

u64 MadPdeValue(MAD* mad, u32 pageTable)
{
    if ((mad->LargeChunks[pageTable >> 6] >> (pageTable & 63)) & 1) {
        u64* table = MadTable(mad, pageTable);
        return table ? (table[0] & 0xFFFFFFFFFF000ull) | MAD_LARGE_PDE_BITS : 0;
    }
    u64 pfn = MadTablePfn(mad, pageTable);
    return pfn ? pfn << PAGE_SHIFT | MAD_PDE_BITS : 0;
}

u64 MadLinear(MAD* mad, u64 offset) { return mad->uMappedAddr ? mad->uMappedAddr + offset : 0; }

u32 MadTestAndClearDirty(MAD* mad, u64 offset) { return MadTestAndClearBit(mad, offset, MON_PTE_D); }
u32 MadTestAndClearAccessed(MAD* mad, u64 offset) { return MadTestAndClearBit(mad, offset, MON_PTE_A); }

void MadSetWritable(MAD* mad, u32 offset, u32 length, u32 on) { MadSetPteBit(mad, offset, length, MON_PTE_RW, on); }

void MadSetCacheDisable(MAD* mad, u64 offset, u64 length, u32 on)
{
    for (u64 at = offset & ~(u64)(PAGE_SIZE - 1); at < offset + length; at += PAGE_SIZE) {
        MadSetPteBit(mad, at, PAGE_SIZE, MON_PTE_PCD, on);
        HwInvlpg(mad->uMappedAddr + at);
    }
}

u32 MadLookupBuffer(MAD* mad, u64 linear)
{
    if (!mad->uMappedAddr) {
        if (LogLevelOn(2)) {
            MadText t(mad);
            OutputToLog(2, "[MAD] %s ys not mapped", t.text);
        }
        return 0;
    }
    if (!(mad->uModeMask & MonLinSpaceModeBit()) && LogLevelOn(2)) {
        MadText t(mad);
        OutputToLog(2, "%s is not mapped within certain mode", t.text);
    }
    if (linear < mad->uMappedAddr || linear > mad->uMappedAddr + mad->uSize) {
        if (LogLevelOn(2))
            OutputToLog(2, "[MAD] lin(%p) is outside mapped interval (%p..%p)", (void*)linear,
                        (void*)mad->uMappedAddr, (void*)(mad->uMappedAddr + mad->uSize));
        return 0;
    }
    u64* pte = MadGetPte(mad, (linear - mad->uMappedAddr) & ~(u64)(PAGE_SIZE - 1));
    return pte && (*pte & MON_PTE_P) && (*pte >> PAGE_SHIFT) != 0 ? 1 : 0;
}

// --- installing MADs ---------------------------------------------------------

void MapMAD(MonitorContext* context, MAD* mad, u64 linear, u32 views, u32 modeMask)
{
    if (mad->uMappedAddr) {
        MadText t(mad);
        OutputToLog(0, "[MapMAD] %s already mapped %p -> %p", t.text, (void*)mad->uMappedAddr, (void*)linear);
        return;
    }
    g_pMonPagingOps->MapMad(mad, context, linear, views);
    mad->uMappedAddr = linear;
    mad->uModeMask = modeMask;
    mad->uViewFlags = views;
    if (!mad->pOwner) {
        ListRemove(&mad->Link);
        ListInsertTail(&MonLayout.MappedMads, &mad->Link);
    }
}

void UnmapMAD(MonitorContext* context, MAD* mad, u32 views)
{
    if (!mad->uMappedAddr) {
        MadText t(mad);
        OutputToLog(0, "[UnmapMAD] %s had been unmapped", t.text);
        return;
    }
    if (views != mad->uViewFlags) {
        MadText t(mad);
        OutputToLog(0, "Unmap %s incoherent: %u vs %u", t.text, mad->uViewFlags, views);
    }
    g_pMonPagingOps->UnmapMad(mad, context, mad->uMappedAddr, views);
    mad->uMappedAddr = 0;
    if (!mad->pOwner) {
        ListRemove(&mad->Link);
        ListInsertTail(&MonLayout.UnmappedMads, &mad->Link);
    }
}

void MonLinSpaceMapAllMads(MonitorContext* context, u32 viewMask)
{
    u32 mode = MonLinSpaceModeBit();
    FOR_EACH_MAPPED_MAD(mad)
        if (mad->uModeMask & mode)
            g_pMonPagingOps->MapMad(mad, context, mad->uMappedAddr, mad->uViewFlags & viewMask);
}

void MonLinSpaceUnmapAllMads(MonitorContext* context, u32 views)
{
    FOR_EACH_MAPPED_MAD(mad) {
        if (!mad->uMappedAddr) {
            MadText t(mad);
            MON_ABORT("PANIC@304.12(%s)", t.text);
        }
        g_pMonPagingOps->UnmapMad(mad, context, mad->uMappedAddr, views);
    }
}

void MonLinSpaceSwitchLowMad(u32 viewMask, u32 on)
{
    ShadowTable* home = PagingOf(GetCurrentVcpuNumber()).pHomeRoot;
    MAD* mad = home ? home->pLowMad : nullptr;
    if (!mad)
        return;
    if (on)
        g_pMonPagingOps->MapMad(mad, RootContext(home), mad->uMappedAddr, mad->uViewFlags & viewMask);
    else
        g_pMonPagingOps->UnmapMad(mad, RootContext(home), mad->uMappedAddr, viewMask);
}

void RootLowMadCreate(ShadowTable* root, u32 vcpu)
{
    if (root->pLowMad)
        MON_ABORT("PANIC@304.104(0x%p,0x%p)", root, root->pLowMad);
    MAD* mad = MadCreate(0, "LowMad", 0);
    ListRemove(&mad->Link);
    ListInit(&mad->Link);
    mad->pOwner = root;
    root->pLowMad = mad;
    ShadowTable* current = PagingOf(vcpu).pCurrentRoot;
    if (current && current->pLowMad && current->pLowMad != mad)
        MadCopy(current->pLowMad, mad);
    else
        MadGrow(mad, MonLayout.uLowMadSize);
    u32 views = MON_VIEW_SUPERVISOR | (RingThreeSplit() ? 0 : MON_VIEW_USER);
    MapMAD(RootContext(root), mad, MonLayout.uLowMadBase, views, MAD_MODE_SOFTWARE);
    MadSetWritable(mad, (u32)(MonLayout.uFramesBase - MonLayout.uLowMadBase) + vcpu * FRAME_BYTES, PAGE_SIZE, 0);
    const u32* unmapped = MonStateShare[vcpu].auLowPagesUnmapped;
    for (u32 i = 0; i < LOW_PAGE_BITS; i++)
        if ((unmapped[i >> 5] >> (i & 31)) & 1)
            if (volatile u64* pte = MadPteChecked(mad, (u64)i * PAGE_SIZE))
                AtomicWrite64(pte, 0);
    MonFlushLocalTlbGlobal();
}

void RootLowMadDestroy(ShadowTable* root)
{
    MAD* mad = root->pLowMad;
    if (!mad)
        return;
    if (mad->uMappedAddr) {
        g_pMonPagingOps->UnmapMad(mad, RootContext(root), mad->uMappedAddr, mad->uViewFlags);
        mad->uMappedAddr = 0;
    } else {
        MadText t(mad);
        OutputToLog(0, "[UnmapMAD] %s had been unmapped", t.text);
    }
    MadDestroy(mad);
    root->pLowMad = nullptr;
}

u64 MonHostPageOf(const void* address)
{
    MAD* mad = MonLayout.pMonitorMad;
    const u64 offset = (u64)(uptr)address - MonBase();
    if (mad && offset < MadSize(mad))
        if (const u64* pte = MadGetPte(mad, offset); pte && (*pte & MON_PTE_P))
            return (*pte & MON_PTE_ADDR_MASK) >> PAGE_SHIFT;
    return HwHostPageOf(address);
}

void MonLinSpaceMapPage(u64 offset, u64 frame, u32 flags)
{
    PagingCacheLockAcquire("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\MonLinSpace:733");
    ForEachRootLowMad([&](MAD* mad) {
        if (volatile u64* pte = MadPteChecked(mad, offset))
            AtomicWrite64(pte, MadPteValue(frame, flags));
    });
    PagingCacheLockRelease("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\MonLinSpace:753");
}

void MonLinSpaceUnmapPages(u64 offset, u32 count)
{
    PagingCacheLockAcquire("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\MonLinSpace:950");
    ForEachRootLowMad([&](MAD* mad) { MadClearSpan(mad, offset, count); });
    PagingCacheLockRelease("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\MonLinSpace:971");
}

// --- monitor PTEs and mapping records -----------------------------------------

void MonPteSetFrame(volatile u64* pte, u64 frame)
{
    u64 old = AtomicRead64(pte);
    AtomicWrite64(pte, ((frame << PAGE_SHIFT) & MON_PTE_ADDR_MASK) | (old & 0xFFF0000000000FFFull));
}

void MonPteClear(volatile u64* pte) { AtomicWrite64(pte, 0); }

void MonPteSetWritable(volatile u64* pte, u32 on) { MonLevel(0).pfnSetWritable((void*)pte, on); }
u32 MonPteTestAndClearDirty(volatile u64* pte) { return pte ? MonLevel(0).pfnTestAndClearDirty((void*)pte) : 0; }
u32 MonPteTestAndClearAccessed(volatile u64* pte)
{
    return pte ? MonLevel(0).pfnTestAndClearAccessed((void*)pte) : 0;
}

void MonMapRecordsUndo(MonMapRecord* first)
{
    for (MonMapRecord *r = first, *next; r; r = next) {
        next = r->pNext;
        MonLevel(r->uLevel).pfnClearEntry(r);
    }
}

void MonMapRecordsSetWritable(MonMapRecord* first, u32 on)
{
    for (MonMapRecord* r = first; r; r = r->pNext)
        MonLevel(r->uLevel).pfnSetWritable(r, on);
}

u32 MonMapRecordsTestAndClearDirty(MonMapRecord* first)
{
    u32 n = 0;
    for (MonMapRecord* r = first; r; r = r->pNext)
        n += MonLevel(r->uLevel).pfnTestAndClearDirty(r);
    return n;
}

u32 MonMapRecordsTestAndClearAccessed(MonMapRecord* first)
{
    u32 n = 0;
    for (MonMapRecord* r = first; r; r = r->pNext)
        n += MonLevel(r->uLevel).pfnTestAndClearAccessed(r);
    return n;
}

// --- lookup and diagnostics ------------------------------------------------

u32 MonLinSpaceModeBit()
{
    return (VcpuExecFlags[GetCurrentVcpuNumber()].uFlags & VCPU_EXEC_HW_ASSIST) ? MAD_MODE_HVT : MAD_MODE_SOFTWARE;
}

u32 MonLinSpaceZoneOf(u64 linear)
{
    for (u32 z = 0; z < 2; z++)
        if (linear - MonLayout.Zone[z].uBase < MonLayout.Zone[z].uSize)
            return z;
    OutputToLog(0, "[Zn] %p is outside zones", (void*)linear);
    return 2;
}

MAD* MonLinSpaceFindMad(u64 linear)
{
    u32 vcpu = GetCurrentVcpuNumber();
    if (MonZoneHolds(1, linear, vcpu)) {
        ShadowTable* root = PagingOf(vcpu).pCurrentRoot;
        if (root && root->pLowMad)
            return root->pLowMad;
        OutputToLog(0, "[MAD] %p is not covered with low MADs in current context", (void*)linear);
        return nullptr;
    }
    u32 mode = MonLinSpaceModeBit();
    FOR_EACH_MAPPED_MAD(mad)
        if ((mad->uModeMask & mode) && linear - mad->uMappedAddr < mad->uSize)
            return mad;
    OutputToLog(0, "[MAD] %p is not covered with MADs", (void*)linear);
    return nullptr;
}

void MonVAPrint(u64 linear)
{
    const MonLayoutRecord& l = MonLayout;
    switch (MonLinSpaceZoneOf(linear)) {
    case 0:
        OutputToLog(0, "[MonVA] 0x%p belongs to mon_mad=(0x%p..0x%p)", (void*)linear, (void*)l.Zone[0].uBase,
                    (void*)(l.Zone[0].uBase + l.Zone[0].uSize - 1));
        MonBufFindByAddr(linear);
        break;
    case 1:
        OutputToLog(0, "[MonVA] 0x%p belongs to lowzone=(0x%p..0x%p)", (void*)linear, (void*)l.Zone[1].uBase,
                    (void*)(l.Zone[1].uBase + l.Zone[1].uSize - 1));
        break;
    default:
        OutputToLog(0, "[MonVA] unknown zone %p", (void*)linear);
        break;
    }
    MAD* mad = MonLinSpaceFindMad(linear);
    if (!mad) {
        OutputToLog(0, "[MonVA] no MAD for lin addr 0x%p", (void*)linear);
        return;
    }
    u64 offset = (linear - mad->uMappedAddr) & ~(u64)(PAGE_SIZE - 1);
    volatile u64* at = MadPteChecked(mad, offset);
    u64 pte = at ? *at : 0;
    char text[96];
    snprintf(text, sizeof text, "%.10I64x %s%s%s%s%s%s%s%s%s%s %.3x", (unsigned long long)((pte >> 12) & 0xFFFFFFFFFF),
             (pte & MON_PTE_P) ? "P " : "NP ", (pte & MON_PTE_US) ? "US " : "SU ", (pte & MON_PTE_RW) ? "RW " : "RO ",
             (pte & MON_PTE_PWT) ? "PWT " : "", (pte & MON_PTE_PCD) ? "PCD " : "", (pte & MON_PTE_A) ? "A " : "",
             (pte & MON_PTE_D) ? "D " : "", (pte & MON_PTE_PS) ? "PS " : "", (pte & MON_PTE_G) ? "G " : "",
             (pte & MON_PTE_NX) ? "NX " : "", (u32)((pte >> 52) & 0x7FF));
    MadText t(mad);
    OutputToLog(0, "[MonVA] Pte = %s %s", text, t.text);
}

} // namespace Mon
