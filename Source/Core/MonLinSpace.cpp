// The layout of the monitor's linear space and the MAD page operations.
// Installing MADs into address-space contexts comes with the monitor paging
// operations.
#include "Core/MonLinSpace.h"
#include "Core/Abort.h"
#include "Core/HostRet.h"
#include "Core/Log.h"
#include "Core/MonIpi.h"
#include "Core/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Core/SystemFlags.h"
#include "Re/ReCache.h"
#include "Std/Dmm.h"
#include "Std/Runtime.h"

namespace Mon {

MonLayoutRecord MonLayout;
u32 g_uProtectLowMad;

namespace {

constexpr u64 MB4 = 0x400000;
constexpr u32 MAX_IMAGE_PAGES = 9000;   // SELF_MONITOR_PAGES
constexpr u32 MAD_LIST_ID = 24;
constexpr u64 CR4_PGE = 0x80;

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
    AbortRaw("Core\\MonLinSpace", __LINE__, "PANIC@34.100(%#llx, %#x, %s)", (unsigned long long)offset, mad->uSize,
             t.text);
}

MON_NORETURN void MadTooBigAbort(u64 size)
{
    AbortRaw("Core\\MonLinSpace", __LINE__, "PANIC@304.13(%u,%u)", (u32)(size >> 10), (u32)(MAD_MAX_SIZE >> 10));
}

u64* MadNewTablePage()
{
    auto* p = (u64*)DmmAllocPage(DMM_POOL_GENERAL);
    memset(p, 0, PAGE_SIZE);
    return p;
}

// Page tables for [start, end); growth never moves or frees tables.
u64 MadGrowSpan(MAD* mad, u64 start, u64 end)
{
    if (end <= mad->uSize)
        return start;
    if (end > MAD_MAX_SIZE)
        MadTooBigAbort(end);
    u64 firstChunk = mad->uSize >> 21;
    u64 lastChunk = (end - 1) >> 21;
    for (u64 gb = mad->uSize >> 30; gb <= (end - 1) >> 30; gb++) {
        if (!mad->pDir[gb])
            mad->pDir[gb] = MadNewTablePage();
        u64 chunk = gb == (mad->uSize >> 30) ? firstChunk : gb << 9;
        for (; chunk <= lastChunk && (chunk >> 9) == gb; chunk++)
            if (!mad->pDir[gb][chunk & 511])
                mad->pDir[gb][chunk & 511] = (u64)(uptr)MadNewTablePage();
    }
    mad->uSize = (u32)end;
    mad->uPageTableCount = (u32)((end + 0x1FFFFF) >> 21);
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

// The current VCPU's mode bit in MAD mode masks: 4 under hardware-assisted
// execution, else 2. Hardware-assisted VCPUs come with the back ends.
u32 CurrentModeBit() { return 2; }

} // namespace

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

    // The 32 shared pages come first, then the buffers laid out at open.
    u64 offset = l.uMmShAddr - base + 0x20000;
    MonBufLayout(&offset, base);
    l.Zone[0].uSize = (u32)((offset + MB4 - 1) & ~(MB4 - 1));

    u64 frames = g_uProtectLowMad ? 0xFFC00000 : SystemFlagGetU32("vm.frames_base", DefaultFramesBase(p.iOsType));
    l.Zone[1].uBase = l.uLowMadBase = l.uFramesBase = frames;
    u64 end = frames + 8192ull * VcpuCount();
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

    u64 areaEnd = base + l.Zone[0].uSize;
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
    OutputToLog(0, "[Init] Mon (%p,%u mb) (bin=%u mb, %u vcpu, %u mb swap)", (void*)base, l.Zone[0].uSize >> 20,
                l.uImagePages >> 8, VcpuCount(), p.uGuestMemTotalPages >> 8);
    OutputToLog(0, "[Init] frame (%p..%p), lowMad (%p..%p), re(%p..%p)", (void*)frames, (void*)lowEnd,
                (void*)l.uLowMadBase, (void*)(l.uLowMadBase + l.uLowMadSize), (void*)l.uReAreaBase,
                (void*)(l.uReAreaBase + l.uReCacheSize));
    return 0;
}

// Least form: MonitorMad alone, over the monitor area, with the buffers
// mapped or reserved in it; the descriptors of the image, the shared area,
// the low area and the system segments come with the address space.
i32 InitialMapping()
{
    MonLayout.pMonitorMad = MadCreate(MonLayout.Zone[0].uSize, "MonitorMad", 1);
    MonBufMapToLinSpace(MonLayout.pMonitorMad);
    return 0;
}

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
    for (u32 t = 0; t < mad->uPageTableCount; t++) {
        u64* dir = mad->pDir[t >> 9];
        if (dir && dir[t & 511])
            DmmFreePage((void*)(uptr)dir[t & 511]);
    }
    for (u64* dir : mad->pDir)
        if (dir)
            DmmFreePage(dir);
    if (!mad->pOwner)
        ListRemove(&mad->Link);
    LookasideFree(mad);
}

void MadGrow(MAD* mad, u32 newSize) { MadGrowSpan(mad, mad->uSize, newSize); }

u64 MadReserve(MAD* mad, u64 offset, u32 pages)
{
    u64 start = MadSpanStart(mad, offset);
    return MadGrowSpan(mad, start, start + (u64)pages * PAGE_SIZE);
}

u64* MadGetPte(MAD* mad, u64 offset)
{
    if (offset > mad->uSize)
        MadOffsetAbort(mad, offset);
    if (offset >= MAD_MAX_SIZE)
        return nullptr;
    u64* dir = mad->pDir[offset >> 30];
    u64* table = dir ? (u64*)(uptr)dir[(offset >> 21) & 511] : nullptr;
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
        *MadGetPte(mad, start + (u64)k * PAGE_SIZE) = MadPteValue(frames[k], flags);
    return start;
}

void MadMapPagesLow(MAD* mad, u64 offset, const u64* frames, u32 count, u32 flags)
{
    if (count % 512)
        AbortRaw("Core\\MonLinSpace", __LINE__, "PANIC@304.102 %u", count);
    // Whole 2 MB chunks only, each becoming one large mapping.
    if (offset & 0x1FFFFF)
        AbortRaw("Core\\MonLinSpace", __LINE__, "PANIC@304.100(%#llx)", (unsigned long long)offset);
    for (u32 c = 0; c < count / 512; c++) {
        const u64* chunk = frames + c * 512;
        for (u32 j = 0; j < 512; j++)
            if (chunk[j] != chunk[0] + j)
                AbortRaw("Core\\MonLinSpace", __LINE__, "PANIC@304.103 { 0x%X, 0x%X }", (u32)chunk[0],
                         (u32)chunk[j]);
    }
    if (MadMapPages(mad, offset, frames, count, flags) == MAD_MAP_FAILED)
        return;
    for (u32 c = 0; c < count / 512; c++) {
        u64 bit = (offset >> 21) + c;
        mad->LargeChunks[bit >> 6] |= 1ull << (bit & 63);
    }
}

void MadUnmapPages(MAD* mad, u64 offset, u32 count)
{
    for (u32 k = 0; k < count; k++) {
        u64 at = offset + (u64)k * PAGE_SIZE;
        if (at > mad->uSize)
            MadOffsetAbort(mad, at);
        if (u64* pte = MadGetPte(mad, at))
            *pte = 0;
    }
    if (count == 1) {
        HwInvlpg(mad->uMappedAddr + offset);
    } else {
        // Toggling PGE flushes the global entries too.
        u64 cr4 = HwReadCr(4);
        HwWriteCr(4, cr4 ^ CR4_PGE);
        HwWriteCr(4, cr4);
    }
    u32 all = VcpuCount() >= 32 ? ~0u : (1u << VcpuCount()) - 1;
    SendMonIPI(all & ~(1u << GetCurrentVcpuNumber()), MON_IPI_GLOBAL_TLB_FLUSH,
               MonState.Param.uVpidParam ? VCPU_RUN_IN_MONITOR | VCPU_RUN_IN_GUEST : VCPU_RUN_IN_MONITOR);
}

void MadSetCacheDisable(MAD* mad, u64 offset, u64 length, u32 on)
{
    constexpr u64 PTE_PCD = 1ull << 4;
    for (u64 at = offset & ~(u64)(PAGE_SIZE - 1); at < offset + length; at += PAGE_SIZE) {
        u64* pte = MadGetPte(mad, at);
        if (!pte)
            continue;
        *pte = on ? *pte | PTE_PCD : *pte & ~PTE_PCD;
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
    if (!(mad->uModeMask & CurrentModeBit()) && LogLevelOn(2)) {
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

} // namespace Mon
