/*
 * Reads and edits the page tables the processor itself walks for the monitor. PagingMonitorWalk
 * follows an address down from a CR3 and records each entry up to the first one not present;
 * translation and the log text are made from that record. PagingMonitorMapGuestPage works the
 * other way and writes the last-level entry for a guest page. A walk uses the VCPU's scratch
 * window, so it replaces whatever the caller had mapped there.
 */
#include "Core/Paging/PagingMonitor.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/PagingDump.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Paging/ShadowTree.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\PagingMonitor"

namespace Mon {

namespace {

const char* const LEVEL_NAMES[] = {"", "pte", "pde", "pdpt", "pml4"};

} // namespace

// Returns 1 if the entries of all levels are present. On 0 the last recorded entry is the one that
// was not, and uWalked counts it. A CR3 of 0 stands for the one now loaded.
u32 PagingMonitorWalk(PagingMonitorWalkRecord* w, u64 linear, u64 cr3)
{
    u32 count = g_pMonPagingOps->uLevelCount;
    if (count < 3)
        MON_ABORT("PANIC@116.1(%u)", count);
    if (!cr3)
        cr3 = HwReadCr(3);
    w->uLevelCount = count;
    // A three-level root is aligned to 32 bytes, not to a page, so its offset counts for the first
    // table: 0x12345020 gives frame 0x12345 and offset 0x20. Lower tables start at offset 0.
    w->uRoot = cr3 & (count == 3 ? ~0x1Full : ~0xFFFull);
    w->uWalked = 0;
    u64 frame = w->uRoot >> PAGE_SHIFT;
    u64 offset = w->uRoot & (PAGE_SIZE - 1);
    for (u32 level = count; level >= 1; level--) {
        const MonPagingLevel& l = MonLevel(level);
        u32 index = (u32)((linear >> l.uShift) & l.uIndexMask);
        u64 page = PagingMapTempPage(frame);
        u64 entry = AtomicRead64((volatile u64*)(uptr)(page + offset + index * 8));
        w->Levels[w->uWalked].uIndex = index;
        w->Levels[w->uWalked].uEntry = entry;
        w->uWalked++;
        if (!(entry & MON_PTE_P))
            return 0;
        frame = (entry >> PAGE_SHIFT) & 0xFFFFFFFFFFull;
        offset = 0;
    }
    return 1;
}

u32 PagingMonitorTranslate(u64 linear, u32 write, u64 cr3)
{
    PagingMonitorWalkRecord w;
    if (!PagingMonitorWalk(&w, linear, cr3))
        return 0;
    // The processor allows a write only if each level does, so one read-only entry on the path is
    // enough to refuse.
    if (write)
        for (u32 i = 0; i < w.uWalked; i++)
            if (!(w.Levels[i].uEntry & MON_PTE_RW))
                return 0;
    return 1;
}

char* PagingMonitorFormatWalk(char* buffer, u32 size, u64 linear, u64 cr3)
{
    PagingMonitorWalkRecord w;
    // The result is not needed: a walk that stops early is printed as far as it got, ending with
    // the entry that is not present.
    PagingMonitorWalk(&w, linear, cr3);
    if (!size)
        return buffer;
    char* cursor = buffer;
    size_t remaining = size;
    buffer[0] = 0;
    // A piece that does not fit is cut off whole: the text ends after the
    // last one that did.
    char* before = cursor;
    if (snprintf_advance(&cursor, &remaining, "paging entries for la=0x%p, rpa=0x%llx:", (void*)linear,
                         (unsigned long long)w.uRoot) < 0) {
        *before = 0;
        return buffer;
    }
    for (u32 i = 0; i < w.uWalked; i++) {
        // The record runs from the top down: with four levels, step 0 is level 4, pml4, and step 3
        // is level 1, pte.
        u32 level = w.uLevelCount - i;
        before = cursor;
        if (snprintf_advance(&cursor, &remaining, " %s(0x%x)=0x%llx", LEVEL_NAMES[level], w.Levels[i].uIndex,
                             (unsigned long long)w.Levels[i].uEntry) < 0) {
            *before = 0;
            break;
        }
    }
    return buffer;
}

void PagingMonitorLogWalk(const char* prefix, u64 linear, u64 cr3)
{
    char text[200];
    OutputToLog(0, "%s %s", prefix, PagingMonitorFormatWalk(text, sizeof text, linear, cr3));
}

// Returns the PTE it wrote, or null with no entry written if there is no table for the address or
// no host page. The tables above must exist already.
volatile u64* PagingMonitorMapGuestPage(ShadowTableTree* run, u32 guestPage, u64 linear, u32 rights, u32 user,
                                        u64 extraBits)
{
    u32 vcpu = GetCurrentVcpuNumber();
    if (MonZoneHolds(0, linear, vcpu))
        MON_ABORT("PANIC@116.2(%#p)", (void*)linear);
    // No-execute is set only if the guest has paging, PAE and NXE all on; otherwise the page stays
    // executable whatever the rights say.
    bool nx = (GuestCr0(vcpu) & GUEST_CR0_PG) && (GuestCr4(vcpu) & GUEST_CR4_PAE) &&
              (GuestEfer(vcpu) & GUEST_EFER_NXE) && !(rights & MON_RIGHTS_EXECUTABLE);
    volatile u64* pte;
    if (MonZoneHolds(1, linear, vcpu)) {
        ShadowTable* root = MonState.PagingCache.Vcpu[vcpu].pCurrentRoot;
        if (!root || !root->pLowMad)
            return nullptr;
        // Zone 1 addresses have their PTEs in the current root's own low MAD, looked up by
        // page-aligned offset from the zone's base; the node run is not used for them.
        pte = MadGetPte(root->pLowMad, (linear - MonLayout.uLowMadBase) & ~(u64)(PAGE_SIZE - 1));
    } else {
        MonPagingNode* node = ShadowNodeRunCovering(run, linear);
        if (!node)
            return nullptr;
        pte = &node->pSupPage[(linear >> PAGE_SHIFT) & 0x1FF];
    }
    if (!pte)
        return nullptr;
    u64 frame = PhyMemGetHostPageChecked(guestPage, (u64)(uptr)pte, (rights & MON_RIGHTS_WRITABLE) | PHY_HOST_PAGE_MAY_FAIL);
    if (frame == PHY_NO_HOST_PAGE)
        return nullptr;
    u64 value = (frame << PAGE_SHIFT) & MON_PTE_ADDR_MASK;
    value |= MON_PTE_P | ((rights & MON_RIGHTS_WRITABLE) ? MON_PTE_RW : 0) | (user ? MON_PTE_US : 0) | extraBits;
    if (nx)
        value |= MON_PTE_NX;
    // Written in one store, after the value is complete, so the processor cannot walk a half-made
    // entry.
    AtomicWrite64(pte, value);
    return pte;
}

// The pointer is good up to the end of its page: for an address ending in FFC that is 4 bytes, and
// longer data needs another call. Null means no translation, no memory range or no mapping.
void* GuestLinToMonPtr(u64 linear)
{
    u64 page = LinearToPhysPage(linear, 0);
    if (page > 0xFFFFFFFFull || PhyMemFindRange((u32)page) == &OutPhyMemRange)
        return nullptr;
    auto* p = (u8*)PhyPageCacheMapPage((u32)page, 1);
    return p ? p + (linear & (PAGE_SIZE - 1)) : nullptr;
}

u32 NameMatchCallback(void*, const char* name, NameSearch* search)
{
    if (strcmp(name, search->pszWanted) != 0)
        return 0;
    // Keeps the pointer it was given, not a copy, so the result lasts as long as the caller's name
    // does.
    search->pszFound = name;
    return 1;
}

} // namespace Mon
