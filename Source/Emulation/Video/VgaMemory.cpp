// The VGA's memory side. In text modes and chain-4 graphics the legacy
// window is plain memory over VGA_MEMORY; in planar graphics modes every
// access traps here and goes through the latches to the four planes. The
// scan timer gathers which video pages of the high-resolution framebuffer
// changed and tells the host through the dirty bitmap.
#include "Emulation/Video/Vga.h"
#include "Diag.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Emulation/Mainboard/Dma.h"
#include "Emulation/Mmio.h"
#include "Emulation/Mainboard/Pci/PciVideo.h"
#include "Core/Pool/Dmm.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Emulation/Video/VideoState.h"

namespace Mon {

// Serves guest accesses to the legacy VGA window and collects which video pages changed.
// VgaRemapWindow installs the trap that suits the current registers; a trapped access reaches
// VgaPlanarAccess, which hands it byte by byte to ReadByte or WriteByte. A planar read fills the
// shared latches and later writes mix them with the guest's byte, so the order of accesses
// matters. Separately, the timer callback turns the displayed range and the host's regions into
// page ranges, for which Collect gathers dirty bits from nested paging, the monitor's page tables
// or both.
RTimer g_VideoScanTimer;

namespace {

MonVideoState& Video() { return g_VideoState; }

constexpr u32 WINDOW_BASE = 0xA0000;
constexpr u32 VGA_DIRTY_TEXT_SHIFT = 6;        // one mark per 64 bytes
// 8192 words of 32 bits make 262144 pages; a range end clamped to this never indexes past the
// bitmap.
constexpr u32 VGA_SCAN_PAGE_LIMIT = VGA_DIRTY_PAGES;

// Where each memory map puts the window, and its size.
struct WindowOf {
    u32 uBase;
    u32 uBytes;
};
// Indexed by cMemoryMap. Entry 0 has no size, which VgaRemapWindow takes as no trap; ReadByte and
// WriteByte deal with map 0 before they look here.
constexpr WindowOf WINDOWS[4] = {{0, 0}, {0xA0000, 0x10000}, {0xB0000, 0x8000}, {0xB8000, 0x8000}};

u8* Plane(u32 p) { return Video().pPlanes + p * VGA_PLANE_BYTES; }

// Rotates right within the byte, for counts 0 to 7: 0x81 by 1 gives 0x40 | 0x80 = 0xC0.
u32 Rotate(u8 v, u32 count) { return (u8)((v >> count) | (v << ((8 - count) & 7))); }

u32 Replicate(u8 v) { return 0x01010101u * v; }

// Works on all four planes at once, plane p in byte p. The code argument only marks the caller in
// the log; an unknown function passes the source through unchanged.
u32 ApplyFunction(const VgaState* s, u32 source, u32 code)
{
    switch (s->cFunction) {
    case 0: return source;
    case 1: return source & s->uLatches;
    case 2: return source | s->uLatches;
    case 3: return source ^ s->uLatches;
    default: OutputToLog(0, "PANIC@104.%u(%u)", code, s->cFunction); return source;
    }
}

// The offset must lie below VGA_PLANE_BYTES, which ReadByte's window check ensures. Plane bytes
// 0x11, 0x22, 0x33, 0x44 give latches 0x44332211.
void LoadLatches(VgaState* s, u32 offset)
{
    u32 latches = 0;
    for (u32 p = 0; p < VGA_PLANES; p++)
        latches |= (u32)Plane(p)[offset] << (8 * p);
    s->uLatches = latches;
}

u8 ReadByte(VgaState* s, u32 address)
{
    if (s->bVesaMode)
        return 0xFF;
    // Outside graphics, and for map 0, the 128 KB window is flat over the first two planes:
    // 0xB8000 reads pPlanes[0x18000].
    if (!s->bGraphicsMode || s->cMemoryMap == 0) {
        const u32 offset = address - WINDOW_BASE;
        return offset < VGA_WINDOW_BYTES ? Video().pPlanes[offset] : 0xFF;
    }
    const WindowOf w = WINDOWS[s->cMemoryMap & 3];
    // An address below the window wraps to a huge offset, so the one comparison rejects both
    // sides: 0xA0000 against base 0xB8000 gives 0xFFFE8000.
    const u32 offset = address - w.uBase;
    if (offset >= w.uBytes)
        return 0xFF;
    // The two 32 KB maps read plane 0 directly and leave the latches as they were.
    if (s->cMemoryMap != 1)
        return Plane(0)[offset];
    // Loaded in both read modes, because a following write takes its preserved bits from here.
    LoadLatches(s, offset);
    if (!s->bReadMode)
        return (u8)(s->uLatches >> (8 * (s->cReadMap & 3)));
    // Colour compare: a bit is set where every cared-for plane matches.
    u8 result = 0xFF;
    // A plane whose cColorDontCare bit is clear takes no part, so a value of 0 yields 0xFF for any
    // data. A plane byte of 0xF0 with its compare bit set contributes 0xF0; with the bit clear it
    // contributes 0x0F.
    for (u32 p = 0; p < VGA_PLANES; p++) {
        if (!(s->cColorDontCare & (1u << p)))
            continue;
        const u8 want = (s->cColorCompare & (1u << p)) ? 0xFF : 0x00;
        result &= (u8)~((u8)(s->uLatches >> (8 * p)) ^ want);
    }
    return result;
}

// The four plane bytes a write produces, plane p in byte p.
u32 PlanarResult(VgaState* s, u8 v)
{
    const u32 rotated = Rotate(v, s->cRotateCount & 7);
    switch (s->cWriteMode) {
    case 0: {
        const u32 setReset = VgaPlaneMask(s->cEnableSetReset);
        // Planes enabled for set/reset take their fill from uSetResetMask, the others take the
        // rotated guest byte.
        const u32 source = (s->uSetResetMask & setReset) | (Replicate((u8)rotated) & ~setReset);
        const u32 value = ApplyFunction(s, source, 5);
        // Bits outside the bit mask keep the latched value, not the current memory contents. With
        // uBitMask 0x0F0F0F0F, latches 0 and source all ones, the result is 0x0F0F0F0F.
        return (value & s->uBitMask) | (s->uLatches & ~s->uBitMask);
    }
    // Copies four plane bytes in one access: the guest's byte is ignored and only the address
    // counts.
    case 1: return s->uLatches;
    case 2: {
        // The low four bits of the byte are a colour, one bit per plane: 5 becomes 0x00FF00FF. The
        // rotation is not used here.
        const u32 value = ApplyFunction(s, VgaPlaneMask(v), 6);
        return (value & s->uBitMask) | (s->uLatches & ~s->uBitMask);
    }
    case 3: {
        // Here the rotated byte narrows the bit mask instead of supplying data; the colour comes
        // from uSetResetMask.
        const u32 mask = Replicate((u8)rotated) & s->uBitMask;
        const u32 source = ApplyFunction(s, s->uSetResetMask, 7);
        return (source & mask) | (s->uLatches & ~mask);
    }
    default: OutputToLog(0, "PANIC@104.8(%u)", s->cWriteMode); return s->uLatches;
    }
}

void WriteByte(VgaState* s, u32 address, u8 v)
{
    if (s->bVesaMode || !s->bGraphicsMode || s->cMemoryMap == 0)
        return;
    const WindowOf w = WINDOWS[s->cMemoryMap & 3];
    const u32 offset = address - w.uBase;
    if (offset >= w.uBytes)
        return;
    // Map 3 stores the byte straight into plane 0, past the write mode and the map mask.
    if (s->cMemoryMap == 3) {
        Plane(0)[offset] = v;
        s->aDirtyText[offset >> VGA_DIRTY_TEXT_SHIFT] = 1;
        return;
    }
    const u32 result = PlanarResult(s, v);
    // With no plane selected nothing is stored, so no dirty mark is set either.
    if (!s->cMapMask)
        return;
    for (u32 p = 0; p < VGA_PLANES; p++)
        if (s->bPlaneEnable[p])
            Plane(p)[offset] = (u8)(result >> (8 * p));
    // One mark stands for 64 offsets in all four planes: offset 0x1234 marks entry 0x48, and
    // 0xFFFF the last entry, 1023.
    s->aDirtyText[offset >> VGA_DIRTY_TEXT_SHIFT] = 1;
}

// The guest page-table entries that map video pages [first, end): a dirty
// one is cleaned and its page marked. The table has VIDEO_MAX_PAGES
// entries whatever range the scan asks for.
bool CollectFromPtes(u32 first, u32 end)
{
    MonVideoState& v = Video();
    if (end > VIDEO_MAX_PAGES)
        end = VIDEO_MAX_PAGES;
    // The clamp above can empty the range, as scans may ask for pages up to VGA_SCAN_PAGE_LIMIT.
    if (first >= end)
        return false;
    bool changed = false;
    SpinLockAcquire(&v.PteLinAddrSpinlock, "&MonState.Emulate.VideoState.PteLinAddrSpinlock @ Emulation\\Video\\Vga");
    for (u32 n = first; n < end; n++) {
        const u32 at = v.aPteLinAddr[n];
        if (at == VIDEO_NO_PTE)
            continue;
        auto* pte = (volatile u64*)(DMM.uPoolStart + at);
        // Only a present entry is tested. Clearing the dirty bit together with the test means one
        // write is not reported again by the next scan.
        if ((*pte & 1) && MonPteTestAndClearDirty(pte)) {
            VgaMarkDirtyPage(n);
            changed = true;
        }
    }
    SpinLockRelease(&v.PteLinAddrSpinlock, "&MonState.Emulate.VideoState.PteLinAddrSpinlock @ Emulation\\Video\\Vga");
    return changed;
}

bool CollectNested(const VgaState* s, u32 first, u32 end)
{
    if (!NestedPagingHooks || !NestedPagingHooks->CollectDirtyBits)
        return false;
    if (!s->bBanked) {
        const u32 lfb = Video().uiLFBMemory;
        if (!lfb)
            return false;
        // Without banking, video page n is seen at the framebuffer's guest page plus n; the second
        // argument is the first bit to mark.
        return NestedPagingHooks->CollectDirtyBits((lfb >> 12) + first, first, end - first) != 0;
    }
    // With banking only the bank's 16 pages are visible, through page 0xA0. For uBank 0x20 and a
    // scan of [0x28, 0x40), lo is 0x28 and hi 0x30, so 8 pages from guest page 0xA8 are asked for.
    const u32 lo = first > s->uBank ? first : s->uBank;
    const u32 hi = end < s->uBank + VGA_BANK_PAGES ? end : s->uBank + VGA_BANK_PAGES;
    if (lo >= hi)
        return false;
    return NestedPagingHooks->CollectDirtyBits(VGA_WINDOW_PAGE + lo - s->uBank, lo, hi - lo) != 0;
}

bool Collect(const VgaState* s, u32 first, u32 end)
{
    if (first >= end)
        return false;
    bool changed = false;
    const u32 nested = NestedPagingVcpuMask;
    // A shift by 32 would be undefined, hence the separate case. Four VCPUs give 0xF.
    const u32 all = MonState.SmpData.uVcpuCount >= 32 ? ~0u : (1u << MonState.SmpData.uVcpuCount) - 1;
    if (nested)
        changed |= CollectNested(s, first, end);
    // When just some VCPUs are in the nested mask, writes can show up in either place, so both are
    // searched.
    if ((nested & all) != all)
        changed |= CollectFromPtes(first, end);
    return changed;
}

// [first, end) of a byte range of video memory, in pages, clamped to the
// dirty bitmap.
void PagesOf(u64 start, u64 bytes, u32* first, u32* end)
{
    // The start rounds down and the end up: start 0x1800 with 0x1000 bytes covers pages 1 and 2,
    // returned as [1, 3). A range wholly past the limit comes out empty.
    u64 f = start / PAGE_SIZE;
    u64 e = (start + bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    *first = (u32)(f < VGA_SCAN_PAGE_LIMIT ? f : VGA_SCAN_PAGE_LIMIT);
    *end = (u32)(e < VGA_SCAN_PAGE_LIMIT ? e : VGA_SCAN_PAGE_LIMIT);
}

void CreateWindowRange()
{
    auto* info = (PhyPageInfo*)g_MonBufPtrs.pPhyPageInfo;
    PhyMemCreateGuestPhyPagesRangeEx(VGA_WINDOW_PAGE, VGA_WINDOW_BYTES / PAGE_SIZE, PHY_MEM_TYPE_VGA, PHY_NO_SWAP,
                                     info ? info + VGA_WINDOW_PAGE : nullptr, MapGuestLinPageFor, nullptr, 0);
}

// The trap takes a piece of any length: the planar access goes byte by
// byte.
void WindowRead(u64 address, u32 length, void* data, void*)
{
    VgaPlanarAccess(address, length, 0, (u8*)data);
    DmaProcessRequests();
}

void WindowWrite(u64 address, u32 length, void* data, void*)
{
    VgaPlanarAccess(address, length, 1, (u8*)data);
    DmaProcessRequests();
}

} // namespace

bool VgaMarkDirtyPage(u32 bit)
{
    VgaState* s = Video().pVga;
    if (!s || bit >= VGA_DIRTY_PAGES)
        return false;
    // Bit 37 is bit 5 of word 1. The update is atomic so that marks set in the same word at the
    // same time are not lost; the result is true when the bit was not set before.
    const u32 mask = 1u << (bit % 32);
    return !(AtomicOr32(&s->aDirtyPages[bit / 32], mask) & mask);
}

u32 VgaEptBatch() { return g_VideoState.uEptBatch; }

// Turns a guest page into its dirty bit and the number of pages that follow on contiguously,
// itself included. On false the outputs are untouched.
bool VgaDirtyBitOfPage(u32 page, u32* bit, u32* pagesLeft)
{
    const VgaState* s = Video().pVga;
    if (!s)
        return false;
    u32 index;
    u32 left;
    if (s->bBanked) {
        if (page < VGA_WINDOW_PAGE || page >= VGA_WINDOW_PAGE + VGA_BANK_PAGES)
            return false;
        // With uBank 0x20, page 0xA4 is video page 0x24 and 12 pages remain in the window.
        index = page - VGA_WINDOW_PAGE + s->uBank;
        left = VGA_WINDOW_PAGE + VGA_BANK_PAGES - page;
    } else {
        const u32 lfb = Video().uiLFBMemory >> PAGE_SHIFT;
        if (!lfb || page < lfb)
            return false;
        index = page - lfb;
        left = ~0u;
    }
    const u32 size = PciVideoGetMemorySize();
    if (index >= size || index >= VGA_DIRTY_PAGES)
        return false;
    *bit = index;
    *pagesLeft = left < size - index ? left : size - index;
    return true;
}

void VgaRemapWindow(VgaState* s)
{
    if (s->bVesaMode)
        return;
    // Released first because the memory map may have moved the window; a mode that needs no trap
    // then ends without one.
    VgaReleaseWindow();
    if (!s->bGraphicsMode || s->bChain4)
        return;
    const WindowOf w = WINDOWS[s->cMemoryMap & 3];
    if (!w.uBytes)
        return;
    MmioClaimRange(VGA_OWNER, {.uBase = w.uBase, .uSize = w.uBytes, .uReadSizes = MMIO_SIZES_ANY,
                               .uWriteSizes = MMIO_SIZES_ANY, .uKey = IOMEM_TYPE_IO_AREA, .pfnRead = WindowRead,
                               .pfnWrite = WindowWrite, .pContext = nullptr});
}

// Covers the full 128 KB, so the caller need not know which window was claimed.
void VgaReleaseWindow() { MmioReleaseRange(VGA_OWNER, (u64)VGA_WINDOW_PAGE * PAGE_SIZE, VGA_WINDOW_BYTES); }

void VgaMapLegacyWindow()
{
    VgaState* s = Video().pVga;
    PhyMemRemoveGuestPhyPagesRange(VGA_WINDOW_PAGE);
    if (s->bBanked && VgaBankFits(s->uBank)) {
        // Video memory follows guest RAM in the swap index space, so the bank's pages are mapped
        // directly and need no trap.
        PhyMemCreateSwapBackedRange(VGA_WINDOW_PAGE, VGA_BANK_PAGES, PHY_MEM_TYPE_VGA, PhyMemRamPages() + s->uBank);
        return;
    }
    CreateWindowRange();
    VgaRemapWindow(s);
}

void VgaModeSwitchDpc(u64)
{
    // Cached translations go before the mapping they describe is replaced, and the trap goes
    // before its range is removed.
    PhyPageCacheFlushAll();
    VgaReleaseWindow();
    VgaMapLegacyWindow();
}

void VgaAfterResume()
{
    VgaState* s = Video().pVga;
    // The loaded registers and planes may differ from what the host last drew, so both change
    // flags are raised and the trap is worked out again from the loaded mode.
    s->bFontChanged = 1;
    s->bDisplayChanged = 1;
    VgaRemapWindow(s);
}


void VgaPlanarAccess(u64 address, u32 length, u32 write, u8* buffer)
{
    VgaState* s = Video().pVga;
    if (!s || !Video().pPlanes)
        return;
    // Each byte is a full VGA access, so after a longer planar read the latches hold the planes at
    // the last byte's offset.
    for (u32 i = 0; i < length; i++) {
        const u64 at = address + i;
        // Outside the window nothing answers.
        const u32 a = at >= WINDOW_BASE && at < WINDOW_BASE + VGA_WINDOW_BYTES ? (u32)at : 0;
        if (write) {
            if (a)
                WriteByte(s, a, buffer[i]);
        } else {
            buffer[i] = a ? ReadByte(s, a) : 0xFF;
        }
    }
}

void VgaScanTimerInit()
{
    RTimerInit(&g_VideoScanTimer, VgaScanTimerCallback, 0, 0, "VgaScanTimer");
}

void VgaScanTimerStart()
{
    // A period of 0 keeps the scan off.
    if (Video().pVga && Video().uScanPeriod)
        RTimerStart(&g_VideoScanTimer, Video().uScanPeriod);
}

void VgaScanTimerCallback(u64)
{
    MonVideoState& v = Video();
    const VgaState* s = v.pVga;
    bool changed = false;
    u32 first, end;
    // Only the displayed part of the framebuffer is scanned; the host's regions below are scanned
    // in any mode.
    if (s->bVesaMode && s->uLineBytes && s->uModeLines) {
        PagesOf(s->uDisplayStart, (u64)s->uLineBytes * s->uModeLines, &first, &end);
        changed |= Collect(s, first, end);
    }
    for (u32 i = 0; i < VGA_REGIONS; i++) {
        const VgaRegion* r = VgaRegionAt(s, i);
        if (!r->uWidth || !r->uHeight)
            continue;
        // The product is taken in 64 bits, as two 16-bit sizes multiplied as int can overflow.
        PagesOf(r->uStart, (u64)r->uWidth * r->uHeight, &first, &end);
        changed |= Collect(s, first, end);
    }
    // Changes halve the wait until the next scan. A period of 1 would halve to 0, so at least 1 is
    // used.
    const u32 period = changed ? v.uScanPeriod / 2 : v.uScanPeriod;
    RTimerStart(&g_VideoScanTimer, period ? period : 1);
}

} // namespace Mon
