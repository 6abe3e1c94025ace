// The fill steps of the shadow page-fault handler, per guest paging mode
// and level, and the refresh of an existing leaf entry.
#include "Core/Paging/ShadowFill.h"
#include "Diag.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/Vcpu/VcpuState.h"

namespace Mon {

namespace {

struct Step {
    ShadowTable* table;
    u32 vcpu;
    u32 index;
    u32 size;            // of a guest entry
    volatile u8* slot;   // the guest entry in the mapped table; null when unbacked
    u64 entry;
};

// The step's number in the log line of an unmappable table: 10 and up in
// long mode, 20 in PAE mode, 30 in legacy mode, from the top level down.
u32 StepSite(const ShadowTable* t)
{
    switch (t->pModeInfo->uMode) {
    case GUEST_PAGING_LONG: return 10 + 4 - t->uLevel;
    case GUEST_PAGING_PAE: return 20 + 3 - t->uLevel;
    default: return 30 + 2 - t->uLevel;
    }
}

// The step at an index of a table, its guest entry mapped but not read.
Step At(ShadowTable* t, u32 vcpu, u32 index, u32 site)
{
    Step s;
    s.table = t;
    s.vcpu = vcpu;
    s.index = index;
    s.size = t->pModeInfo->uEntrySize;
    u8* table = ShadowGuestTable(t, site);
    s.slot = table ? table + index * s.size : nullptr;
    return s;
}

Step Begin(ShadowTable* t, u64 linear)
{
    const GuestPagingModeLevel& level = t->pMode->Levels[t->uLevel];
    Step s = At(t, GetCurrentVcpuNumber(), (u32)((linear >> level.uShift) & level.uIndexMask), StepSite(t));
    s.entry = GuestEntryRead(s.slot, s.size);
    return s;
}

const u64* Masks(const Step& s) { return s.table->pModeInfo->auReservedMask; }

bool Wp(u32 vcpu) { return (GuestCr0(vcpu) & GUEST_CR0_WP) != 0; }

// A supervisor write through a user read-only entry while CR0.WP is clear:
// the processor allows it, the shadow cannot express it.
bool SupervisorWriteToUserReadOnly(u32 vcpu, u32 access, u64 entry)
{
    return !Wp(vcpu) && (access & (PF_ERR_WRITE | PF_ERR_USER)) == PF_ERR_WRITE && (entry & GPTE_US) &&
           !(entry & GPTE_RW);
}

// Adds accessed and dirty bits to the guest entry by one compare-exchange
// from the value the decision was made on; false when another agent
// changed it. Unbacked memory keeps no bits.
bool SetBits(Step& s, u64 bits)
{
    if ((s.entry & bits) == bits || !s.slot)
        return true;
    if (!GuestEntryAddBits(s.slot, s.size, s.entry, bits))
        return false;
    s.entry |= bits;
    return true;
}

// What a directory entry lets through for writes: R/W, or every
// supervisor entry while CR0.WP is clear.
u32 Writable(u32 vcpu, u64 entry) { return (entry & GPTE_RW) || (!Wp(vcpu) && !(entry & GPTE_US)) ? 1 : 0; }

u32 PageOf(u64 address) { return (u32)(address >> PAGE_SHIFT) & GuestPageNumberMask(); }

u64 Child(ShadowTable* child) { return (u64)(uptr)child; }

// A directory entry pointing to the next table (not a large page).
u64 LinkTable(Step& s, u64 linear, u32 childLevel, u32 writable, u32 flags)
{
    u32 retry;
    ShadowTable* child = ShadowTableFindOrCreatePage(childLevel, PageOf(s.entry & GPTE_FRAME), &retry);
    if (retry)
        return SHADOW_STEP_RETRY;
    child->uFlags |= flags;
    ShadowTableLinkChild(childLevel, s.table, child, linear, s.entry, writable, s.index);
    return Child(child);
}

u64 DirectoryStep(ShadowTable* t, u64 linear, u32 access, u32* error, u32 maskIndex, u32 flags)
{
    Step s = Begin(t, linear);
    if (HvtCheckPteAccess(s.vcpu, access, s.entry, error, Masks(s)[maskIndex]))
        return SHADOW_STEP_PAGE_FAULT;
    if (SupervisorWriteToUserReadOnly(s.vcpu, access, s.entry))
        return SHADOW_STEP_WP_EMULATE;
    if (!SetBits(s, GPTE_A))
        return SHADOW_STEP_RETRY;
    // The entry's R/W holds for everything below it, as in a page
    // directory entry.
    return LinkTable(s, linear, t->uLevel - 1, Writable(s.vcpu, s.entry), flags);
}

// The page-directory step of every mode; large is the first guest page of
// a large page the entry maps, or PHY_NO_PAGE.
u64 PdStep(ShadowTable* t, u64 linear, u32 access, u32* error, bool legacy)
{
    Step s = Begin(t, linear);
    u32 vcpu = s.vcpu;
    bool ps = (s.entry & GPTE_PS) && (!legacy || (GuestCr4(vcpu) & GUEST_CR4_PSE));
    if (HvtCheckPteAccess(vcpu, access, s.entry, error, Masks(s)[2 + (ps ? 1 : 0)]))
        return SHADOW_STEP_PAGE_FAULT;
    if (SupervisorWriteToUserReadOnly(vcpu, access, s.entry))
        return SHADOW_STEP_WP_EMULATE;
    u32 writable = Writable(vcpu, s.entry);
    if (!ps) {
        if (!SetBits(s, GPTE_A))
            return SHADOW_STEP_RETRY;
        return LinkTable(s, linear, 1, writable, 0);
    }
    if (!SetBits(s, GPTE_A | ((access & PF_ERR_WRITE) ? GPTE_D : 0)))
        return SHADOW_STEP_RETRY;
    // A read maps a clean large page read-only: the first write faults and
    // sets D.
    if (!(s.entry & GPTE_D))
        writable = 0;
    u32 first;
    if (legacy) {
        u64 physical = (s.entry & 0xFFC00000ull);
        // PSE-36: PDE bits 20-13 are physical bits 39-32 where they are not reserved.
        if (!(Masks(s)[3] & (1ull << 13)))
            physical |= ((s.entry >> 13) & 0xFF) << 32;
        first = PageOf(physical);
    } else {
        first = PageOf(s.entry & GPTE_LARGE_FRAME);
    }
    ShadowTable* child = ShadowTableFindOrCreateLarge(1, first, s.entry);
    ShadowTableLinkChild(1, t, child, linear, s.entry, writable, s.index);
    return Child(child);
}

u64 PtStep(ShadowTable* t, u64 linear, u32* guestPage, u32 access, u32* error)
{
    u32 vcpu = GetCurrentVcpuNumber();
    const GuestPagingModeLevel& level = t->pMode->Levels[1];
    u32 index = (u32)((linear >> level.uShift) & level.uIndexMask);
    if (ShadowEntry* e = ShadowTableEntryAt(t, index)) {
        u32 r = ShadowRefreshLeaf(vcpu, t, e, linear, error, access, index);
        if (r != SHADOW_STEP_STALE) {
            *guestPage = (u32)e->uGuestPage & GuestPageNumberMask();
            return r;
        }
    }
    u64 pte;
    if (t->uFlags & SHADOW_LARGE) {
        // No guest table: the entry of the large page's 4 KB piece.
        u32 key = t->uModeKey;
        pte = GPTE_P | GPTE_RW | GPTE_US | GPTE_A | GPTE_D;
        pte |= (key & MODE_KEY_LARGE_PWT) ? GPTE_PWT : 0;
        pte |= (key & MODE_KEY_LARGE_PCD) ? GPTE_PCD : 0;
        pte |= (key & MODE_KEY_LARGE_G) ? GPTE_G : 0;
        pte |= (key & MODE_KEY_LARGE_PAT) ? GPTE_PS : 0;   // PAT, bit 7 of a 4 KB entry
        pte |= ((((t->uGuestAddr >> PAGE_SHIFT) + index) & 0xFFFFFFFFFFull) << PAGE_SHIFT);
    } else {
        Step s = Begin(t, linear);
        if (HvtCheckPteAccess(vcpu, access, s.entry, error, Masks(s)[0]))
            return SHADOW_STEP_PAGE_FAULT;
        if (SupervisorWriteToUserReadOnly(vcpu, access, s.entry))
            return SHADOW_STEP_WP_EMULATE;
        if (!SetBits(s, GPTE_A | ((access & PF_ERR_WRITE) ? GPTE_D : 0)))
            return SHADOW_STEP_RETRY;
        pte = s.entry;
    }
    *guestPage = PageOf(pte & GPTE_FRAME);
    if (u32 r = ShadowTableMapPage(linear, t, pte, access & PF_ERR_WRITE, index))
        return r;
    // Descriptor tracking and the guest workarounds learn of every page the
    // guest reaches through the shadow tables.
    if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST))
        LdtPageWritten(linear & ~(u64)(PAGE_SIZE - 1), *guestPage);
    if (MonHackParam() & HACK_PARAM_WORKAROUND_BITS)
        GuestHacksControlStackSelectPageEmu(linear >> PAGE_SHIFT);
    return SHADOW_STEP_MAPPED;
}

void FlushLinear(u32 vcpu, u64 linear)
{
    if (GuestTlbFlushOps && GuestTlbFlushOps->FlushPage)
        GuestTlbFlushOps->FlushPage(linear);
    if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_NESTED_PAGING))
        HwInvlpg(linear);
}

} // namespace

void ShadowFillInit()
{
    GuestPagingModeLong.Levels[1].pfnStep = ShadowStepLongPt;
    GuestPagingModeLong.Levels[2].pfnStep = ShadowStepLongPd;
    GuestPagingModeLong.Levels[3].pfnStep = ShadowStepLongPdpt;
    GuestPagingModeLong.Levels[4].pfnStep = ShadowStepLongPml4;
    GuestPagingModePae.Levels[1].pfnStep = ShadowStepPaePt;
    GuestPagingModePae.Levels[2].pfnStep = ShadowStepPaePd;
    GuestPagingModePae.Levels[3].pfnStep = ShadowStepPaePdpt;
    GuestPagingModeLegacy.Levels[1].pfnStep = ShadowStepLegacyPt;
    GuestPagingModeLegacy.Levels[2].pfnStep = ShadowStepLegacyPd;
}

u8* ShadowGuestTable(const ShadowTable* t, u32 site)
{
    u32 page = (u32)(t->uGuestAddr >> PAGE_SHIFT);
    if ((t->uFlags & SHADOW_LARGE) || PhyMemFindRange(page) == &OutPhyMemRange)
        return nullptr;
    auto* p = (u8*)PhyPageCacheMapPage(page, 1);
    if (!p) {
        // The guest keeps a table where no memory is (a device page, say).
        if (LogLevelOn(1))
            OutputToLog(1, "PANIC@35.100 (0x%X, %u)", page, site);
        return nullptr;
    }
    return p + (t->uGuestAddr & (PAGE_SIZE - 1));
}

u64 ShadowReadGuestPhys(u64 address, u32 size)
{
    u32 page = PageOf(address);
    auto* p = PhyMemFindRange(page) != &OutPhyMemRange ? (u8*)PhyPageCacheMapPage(page, 0) : nullptr;
    return GuestEntryRead(p ? p + (address & (PAGE_SIZE - 1)) : nullptr, size);
}

u64 ShadowReadGuestEntry(const ShadowTable* t, u32 index, u32 site)
{
    u32 size = t->pModeInfo->uEntrySize;
    u8* table = ShadowGuestTable(t, site);
    return GuestEntryRead(table ? table + index * size : nullptr, size);
}

u64 ShadowStepLongPml4(ShadowTable* t, u64 linear, u32*, u32 access, u32* error)
{
    return DirectoryStep(t, linear, access, error, 6, SHADOW_RECENT);
}

u64 ShadowStepLongPdpt(ShadowTable* t, u64 linear, u32*, u32 access, u32* error)
{
    return DirectoryStep(t, linear, access, error, 4, 0);
}

u64 ShadowStepLongPd(ShadowTable* t, u64 linear, u32*, u32 access, u32* error)
{
    return PdStep(t, linear, access, error, false);
}

u64 ShadowStepLongPt(ShadowTable* t, u64 linear, u32* page, u32 access, u32* error)
{
    return PtStep(t, linear, page, access, error);
}

u64 ShadowStepPaePdpt(ShadowTable* t, u64 linear, u32*, u32, u32* error)
{
    Step s = Begin(t, linear);
    if (!(s.entry & GPTE_P))
        return SHADOW_STEP_PAGE_FAULT;
    if (s.entry & Masks(s)[4]) {
        *error |= PF_ERR_P | PF_ERR_RSVD;
        return SHADOW_STEP_PAGE_FAULT;
    }
    return LinkTable(s, linear, 2, 1, 0);
}

u64 ShadowStepPaePd(ShadowTable* t, u64 linear, u32*, u32 access, u32* error)
{
    return PdStep(t, linear, access, error, false);
}

u64 ShadowStepPaePt(ShadowTable* t, u64 linear, u32* page, u32 access, u32* error)
{
    return PtStep(t, linear, page, access, error);
}

u64 ShadowStepLegacyPd(ShadowTable* t, u64 linear, u32*, u32 access, u32* error)
{
    return PdStep(t, linear, access, error, true);
}

u64 ShadowStepLegacyPt(ShadowTable* t, u64 linear, u32* page, u32 access, u32* error)
{
    return PtStep(t, linear, page, access, error);
}

u32 ShadowRefreshLeaf(u32 vcpu, ShadowTable* t, ShadowEntry* e, u64 linear, u32* error, u32 access, u32 index)
{
    bool large = t->uFlags & SHADOW_LARGE;
    bool write = access & PF_ERR_WRITE;
    u64 g = e->uGuestEntry;
    u32 r = SHADOW_STEP_NOTHING;
    if (!large) {
        if (GuestCheckPteRights(vcpu, access, (u32)(g & GPTE_US), (u32)(g & GPTE_RW), (g & GPTE_NX) != 0)) {
            *error |= PF_ERR_P;
            r = SHADOW_STEP_PAGE_FAULT;
        } else if (!Wp(vcpu) && !(access & PF_ERR_USER) && write && (g & GPTE_US) && !(g & GPTE_RW)) {
            r = SHADOW_STEP_WP_EMULATE;
        }
        if (r != SHADOW_STEP_NOTHING) {
            if (!(t->uFlags & SHADOW_DIRTY))
                return r;
            ShadowEntryDrop(e);
            FlushLinear(vcpu, linear);
            return SHADOW_STEP_STALE;
        }
    }
    if (!write)
        return SHADOW_STEP_NOTHING;

    u32 page = (u32)e->uGuestPage;
    PhyMemRange* range = PhyMemFindRange(page);
    PhyPageInfo* info = GetPhyPageInfoInRange(page, range);
    if (range == &OutPhyMemRange || !PhyMemPrepareGuestAccess(page, range, info, 1))
        return SHADOW_STEP_EMULATE;
    u32 swap = PhyMemGetSwapIdx(page, range);
    if (swap != PHY_NO_PAGE)
        PpMarkSwapPageDirty(swap);
    MonPteSetWritable((volatile u64*)(uptr)(MonBase() + e->uMapping), 1);

    if (!large && !(g & GPTE_D)) {
        Step s = At(t, vcpu, index, SHADOW_READ_REFRESH);
        s.entry = g;
        if (!SetBits(s, GPTE_D)) {
            ShadowEntryDrop(e);
            FlushLinear(vcpu, linear);
            return SHADOW_STEP_STALE;
        }
        e->uGuestEntry = g | GPTE_A | GPTE_D;
    }
    FlushLinear(vcpu, linear);
    return SHADOW_STEP_MAPPED;
}

} // namespace Mon
