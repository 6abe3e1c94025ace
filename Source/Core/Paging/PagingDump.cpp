/*
 * Logs software walks of the monitor's own page tables, with the supervisor and user entries side
 * by side, and traces a guest linear address to its physical page, range, swap page and host page.
 * The walks read their first entries straight from the monitor context or its first child, and
 * reach the lower tables by frame number through PagingMapTempPage. That window is one address per
 * VCPU and each new mapping replaces the last, so the walkers carry entry values from level to
 * level and no pointers into it.
 */
#include "Core/Paging/PagingDump.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/PagingMonitor.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Paging/ShadowTree.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

constexpr u32 ENTRY_TEXT = 96;

// Owns its text, so that two entries can stand in one log call. When formatting fails the text
// becomes an empty string, which keeps the %s arguments valid.
struct EntryText {
    char text[ENTRY_TEXT];
    explicit EntryText(u64 entry)
    {
        if (!PagingFormatEntry(entry, text, sizeof text))
            text[0] = 0;
    }
};

// Takes the address where the table is mapped, not its frame number. The single 64-bit read gives
// the old or the new entry, not a mix, if another processor changes it meanwhile.
u64 EntryAt(u64 page, u32 index) { return AtomicRead64((volatile u64*)(uptr)(page + index * 8)); }

u32 Present(u64 entry) { return (u32)(entry & MON_PTE_P); }

// The mask keeps 40 frame bits and drops what the shift leaves of bits 52 to 63:
// 0x80000000ABCDE063 gives frame 0xABCDE, without the no-execute bit.
u64 NextFrame(u64 entry) { return (entry >> PAGE_SHIFT) & 0xFFFFFFFFFFull; }

// The PPE, PDE and PTE lines below two present upper entries.
void PrintLowerLevels(u64 linear, u64 su, u64 us)
{
    static const char* const names[] = {"PPE", "PDE"};
    const u32 shifts[] = {30, 21};
    for (u32 i = 0; i < 2; i++) {
        u32 index = (u32)((linear >> shifts[i]) & 0x1FF);
        // Both views go through the same window: the supervisor entry is copied out before the
        // user table is mapped over it.
        su = EntryAt(PagingMapTempPage(NextFrame(su)), index);
        us = EntryAt(PagingMapTempPage(NextFrame(us)), index);
        EntryText s(su), u(us);
        OutputToLog(0, "[pg] %s idx=%.3u, su={%s} us={%s}", names[i], index, s.text, u.text);
        if (!Present(su) || !Present(us)) {
            OutputToLog(0, "[pg] Next layer is not present (su=%u,us=%u)", Present(su), Present(us));
            return;
        }
    }
    // The last table is read through the supervisor view alone, so this line says nothing about a
    // user table that differs.
    u32 index = (u32)((linear >> 12) & 0x1FF);
    EntryText pte(EntryAt(PagingMapTempPage(NextFrame(su)), index));
    OutputToLog(0, "[pg] PTE idx=%.3u, ptbl={%s}", index, pte.text);
}

MonitorContext* CurrentContext() { return MonitorContextCurrent(GetCurrentVcpuNumber()); }

} // namespace

u64 PagingMapTempPage(u64 hostPage)
{
    u64 scratch = MonState.PagingCache.Vcpu[GetCurrentVcpuNumber()].uScratchLinear;
    MadMapPages(MonLayout.pMonitorMad, scratch - MonBase(), &hostPage, 1, MAD_MAP_WRITABLE);
    // The scratch address is reused for one frame after another, so without this the TLB could
    // still lead to the frame mapped before.
    HwInvlpg(scratch);
    return scratch;
}

char* PagingFormatEntry(u64 e, char* buffer, u32 size)
{
    // The frame comes first, then the flags, then bits 52 to 62: 0x8000000012345067 prints frame
    // 0000012345, then P US RW A D NX and 000.
    int n = snprintf(buffer, size, "%.10I64x %s%s%s%s%s%s%s%s%s%s% .3x", (unsigned long long)((e >> 12) & 0xFFFFFFFFFF),
                     (e & MON_PTE_P) ? "P " : "NP ", (e & MON_PTE_US) ? "US " : "SU ", (e & MON_PTE_RW) ? "RW " : "RO ",
                     (e & MON_PTE_PWT) ? "PWT " : "", (e & MON_PTE_PCD) ? "PCD " : "", (e & MON_PTE_A) ? "A " : "",
                     (e & MON_PTE_D) ? "D " : "", (e & MON_PTE_PS) ? "PS " : "", (e & MON_PTE_G) ? "G " : "",
                     (e & MON_PTE_NX) ? "NX " : "", (u32)((e >> 52) & 0x7FF));
    return n < 0 ? nullptr : buffer;
}

void PagingPrintShadowWalk(u64 linear)
{
    MonitorContext* c = CurrentContext();
    OutputToLog(0, "[pg] for VA=%.16p", (void*)linear);
    if (!c)
        return;
    // MonitorContextGetCr3 takes 1 for the supervisor view and 0 for the user view; the real CR3
    // beside them shows which one is loaded.
    OutputToLog(0, "[pg] cr3={SU=%.16p,US=%.16p,realcr3=%.16p}", (void*)MonitorContextGetCr3(c, 1),
                (void*)MonitorContextGetCr3(c, 0), (void*)HwReadCr(3));
    u32 index = (u32)((linear >> 39) & 0x1FF);
    u64 su = AtomicRead64(&c->pSupPage[index]);
    u64 us = AtomicRead64(&c->pUserPage[index]);
    EntryText s(su), u(us);
    OutputToLog(0, "[pg] PXE idx=%.3u, su={%s} us={%s}", index, s.text, u.text);
    if (!Present(su) || !Present(us)) {
        OutputToLog(0, "[pg] Next layer is not present (su=%u,us=%u)", Present(su), Present(us));
        return;
    }
    PrintLowerLevels(linear, su, us);
}

void PagingPrintShadowWalkLong(u64 linear) { PagingPrintShadowWalk(linear); }

void PagingPrintShadowWalkPae(u64 linear)
{
    MonitorContext* c = CurrentContext();
    OutputToLog(0, "[pg] for VA=0x%.16p", (void*)linear);
    // Starts one level down, at the context's first child, and does not look at address bits 39
    // and up.
    MonPagingNode* pdpt = c ? c->pFirstChild : nullptr;
    if (!pdpt)
        return;
    u32 index = (u32)((linear >> 30) & 0x1FF);
    u64 su = AtomicRead64(&pdpt->pSupPage[index]);
    u64 us = AtomicRead64(&pdpt->pUserPage[index]);
    EntryText s(su), u(us);
    OutputToLog(0, "[pg] PPE idx=%.3u, su={%s} us={%s}", index, s.text, u.text);
    // From here the supervisor view alone is followed, which is why the PDE line prints the same
    // entry in both columns.
    if (!Present(su))
        return;
    index = (u32)((linear >> 21) & 0x1FF);
    su = EntryAt(PagingMapTempPage(NextFrame(su)), index);
    EntryText d(su);
    OutputToLog(0, "[pg] PDE idx=%.3u, su={%s} us={%s}", index, d.text, d.text);
    if (!Present(su)) {
        OutputToLog(0, "[pg] Next layer is not present (su=%u)", Present(su));
        return;
    }
    index = (u32)((linear >> 12) & 0x1FF);
    EntryText pte(EntryAt(PagingMapTempPage(NextFrame(su)), index));
    OutputToLog(0, "[pg] PTE idx=%.3u, ptbl={%s}", index, pte.text);
}

void PagingPrintLinearInfo(u64 linear)
{
    // The pieces join into one log line, so each way out has to print the closing line end itself.
    constexpr u32 PIECE = LOG_NO_LINE_END;
    OutputToLog(PIECE, "linear %p", (void*)linear);
    u64 page = LinearToPhysPage(linear, 0);
    if (page > 0xFFFFFFFFull) {
        OutputToLog(PIECE, " not mapped.\n");
        return;
    }
    OutputToLog(PIECE, " -> phys %x...,", (u32)page);
    PhyMemRange* range = PhyMemFindRange((u32)page);
    if (range == &OutPhyMemRange) {
        OutputToLog(PIECE, " no range.\n");
        return;
    }
    OutputToLog(PIECE, " range %x %x000-%x000,", range->uType, range->uFirstPage, range->uLastPage);
    if (range->uSwapStart == PHY_NO_SWAP) {
        OutputToLog(PIECE, " w/o swap.\n");
        return;
    }
    // The swap callback takes a page offset within the range: page 0x105 of a range that starts at
    // 0x100 is passed as 5.
    u32 offset = ((u32)page & GuestPageNumberMask()) - range->uFirstPage;
    OutputToLog(PIECE, " swap %x...,", range->pfnPageToSwap ? range->pfnPageToSwap(range, offset) : PHY_NO_SWAP);
    u64 host = PhyMemGetHostPageChecked((u32)page, 0, PHY_HOST_PAGE_MAY_FAIL);
    if (host == PHY_NO_HOST_PAGE)
        OutputToLog(PIECE, " no real.\n");
    else
        OutputToLog(PIECE, " real %llx.\n", (unsigned long long)host);
}

// Asks whether a root maps the address for reading, without that root having to be the current
// one. View 0 selects the supervisor CR3 and other values the user CR3; the level is not used, and
// write permission is not checked.
u32 PagingTranslateRootContext(u64 linear, u32 view, u32, ShadowTable* root)
{
    MonitorContext* c = ShadowTreeContext(root->pNodes);
    return PagingMonitorTranslate(linear, 0, MonitorContextGetCr3(c, view == 0 ? 1 : 0));
}

} // namespace Mon
