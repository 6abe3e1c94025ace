// The guest's memory map grown behind a memory hot-add: the swap pages that
// followed RAM give way, the per-page buffers and the nested tables grow,
// the new RAM becomes guest-physical ranges, and the guest hears of it
// through its memory-map GPE.
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/Ws.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Power"

namespace Mon {

namespace {

// Pages: RAM above the PCI hole (from LOW_RAM_END on) lies from 4 GB on.
constexpr u32 HOLE_PAGES = 0x50000;

constexpr u32 ENTRIES_PER_PAGE = PAGE_SIZE / sizeof(u64);

u32 PagesFor(u32 entries) { return (entries + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE; }

// Bytes of a bitmap of n bits, in whole 32-bit words.
u32 BitmapBytes(u32 n) { return ((n + 31) >> 3) & ~3u; }

void Grow(u32 type, u32 bytes, u32 delta)
{
    if (bytes && !MonBufExtend(type, bytes, 0))
        MON_ABORT("PANIC@97.89(%u)", delta);
}

// The four levels of nested tables for n guest pages, in pages.
u32 NestedTablePages(u32 n)
{
    const u32 a = PagesFor(n), b = PagesFor(a), c = PagesFor(b);
    return a + b + c + PagesFor(c);
}

// A limit the tables were laid out for at open would leave the added RAM
// beyond them: the tables are laid out again for the new space.
void GrowNestedTables()
{
    if (!NestedPagingHooks)
        return;
    const u64 needed = (u64)NestedTablePages(GetGuestPhyAddrSpacePages()) * PAGE_SIZE;
    const u64 current = MonBufGetSize(NPT_PAGETABLE, 0);
    if (needed > current && !MonBufExtend(NPT_PAGETABLE, (u32)(needed - current), 0))
        MON_ABORT("PANIC@97.17");
    NestedPagingHooks->FlushAll(1, 0);
}

// Clears bytes of a bitmap buffer, within the buffer.
void ClearBitmap(u32 type, void* bitmap, u32 from, u32 bytes)
{
    const u32 size = MonBufGetSize(type, 0);
    if (!bitmap || from >= size)
        return;
    memset(static_cast<u8*>(bitmap) + from, 0, bytes < size - from ? bytes : size - from);
}

void AddRam(u32 firstPage, u32 count, u32 type, u32 swapStart)
{
    auto* info = static_cast<PhyPageInfo*>(g_MonBufPtrs.pPhyPageInfo);
    PhyMemCreateGuestPhyPagesRangeEx(firstPage, count, type, swapStart, info ? info + swapStart : nullptr,
                                     SwapRangeLockPageCb, nullptr, PHY_PAGE_ACCESSED);
}

} // namespace

void MemoryChangeHandler(u64 argument)
{
    MonParamData& p = MonState.Param;
    const u32 target = (u32)argument;
    u32 old = p.uGuestMemPages;
    const u32 tail = p.uGuestMem2Pages;
    if (target <= old)
        return;
    u32 delta = target - old;
    OutputToLog(0, "MemoryChangeHandler: 0x%08x + 0x%08x = 0x%08x", old, delta, target);

    // The swap pages behind RAM take the indices the new RAM needs.
    WsDiscardPages(old, tail);
    p.uGuestMemPages = target;
    p.uGuestMemTotalPages = target + tail;

    const u32 bitmap = BitmapBytes(delta);
    if (p.uVtdParam)
        Grow(RAM_INDX_MEMORY, 8 * delta, delta);
    Grow(PHY_PAGE_INFO_MEMORY, 16 * delta, delta);
    Grow(SWAP_PAGE_DESCR_MEMORY, 32 * delta, delta);
    Grow(DIRTY_PAGES_IDXS, bitmap, delta);
    Grow(MIGRATE_BITMAP_MEMORY, bitmap, delta);
    Grow(WS_BITMAP_BUF, bitmap, delta);
    Grow(PROTECTION_BITMAP_MEMORY, bitmap, delta);

    const u32 total = p.uGuestMemTotalPages;
    if (SwapPageInfo* records = PpRecords()) {
        memset(&records[total - delta], 0, (u64)delta * sizeof(SwapPageInfo));
        WsInitRecords(total - delta, delta);
    }

    GrowNestedTables();

    const u32 from = BitmapBytes(old);
    ClearBitmap(MIGRATE_BITMAP_MEMORY, g_MonBufPtrs.pMigrateBitmap, from, BitmapBytes(tail + delta));
    ClearBitmap(PROTECTION_BITMAP_MEMORY, (void*)MonState.GuestPhyMem.pProtectionBitmap, from, bitmap);

    if (old < LOW_RAM_END) {
        const u32 end = target < LOW_RAM_END ? target : LOW_RAM_END;
        OutputToLog(0, "MemoryChangeHandler: Add memory range GUEST_PHY_MEM_TYPE_MIDDLE: 0x%08x..0x%08x", old, end);
        AddRam(old, end - old, GUEST_PHY_MEM_TYPE_MIDDLE, old);
        old = LOW_RAM_END;
        delta = target > LOW_RAM_END ? target - LOW_RAM_END : 0;
    }
    if (delta) {
        OutputToLog(0, "MemoryChangeHandler: Add memory range GUEST_PHY_MEM_TYPE_HIGH: 0x%08x..0x%08x",
                    old + HOLE_PAGES, old + delta + HOLE_PAGES);
        AddRam(old + HOLE_PAGES, delta, GUEST_PHY_MEM_TYPE_HIGH, old);
    }

    HotPlugRaiseGpe(GPE0_MEMORY_MAP);
}

} // namespace Mon
