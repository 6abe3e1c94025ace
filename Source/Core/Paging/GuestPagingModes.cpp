// Guest paging modes and guest page walks. The per-mode walks are one body
// instantiated per mode, so each has its shifts, masks and entry size built
// in; the table-driven walk serves the shadow page cache and the translator
// in the mode their shadow tables are built for. Guest tables change under
// the walks (other VCPUs, devices): each entry is read once, atomically, and
// accessed and dirty bits go in only by compare-exchange against the value
// the checks were made on.
#include "Core/Paging/GuestPagingModes.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/HostCpu.h"

namespace Mon {

namespace {

constexpr u32 CPUID_1_EDX_PSE36 = 1u << 17;

// Physical bits 31-22 of a 4 MB PDE. Bits above 31 do not fit a 32-bit entry's frame field and
// come from PDE bits 20-13 instead.
constexpr u64 LARGE_4M_FRAME = 0xFFC00000ull;
constexpr u64 RIGHTS = GPTE_P | GPTE_RW | GPTE_US;

// Bits lo to hi inclusive; none when lo > hi.
constexpr u64 Bits(u32 lo, u32 hi) { return lo > hi ? 0 : (~0ull >> (63 - hi)) & ~((1ull << lo) - 1); }

// The guest physical page of a 4 MB PDE's frame carries physical bits
// 39-32 in PDE bits 20-13 while PSE-36 is offered to the guest.
bool Pse36Offered()
{
    // The feature must be in both the leaf value and the mask offered to the guest.
    // InitGuestPteReservedMasks uses the same answer, so changing either value later would leave
    // the legacy reserved mask out of step with LargePageAddress.
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    return (f.uLeaf1Edx & f.Masks.FEATURES_MASK & CPUID_1_EDX_PSE36) != 0;
}

// The address of a large page's 4 KB page that holds the linear address.
u64 LargePageAddress(bool legacy, u64 pde, u64 linear, u64 addrMask)
{
    // The frame supplies bits 21 and up, the linear address bits 20-12. Linear 0x345678 adds
    // 0x145000 to a 2 MB frame, but 0x345000 to a 4 MB one, where bit 21 also belongs to the
    // offset.
    if (!legacy)
        return ((pde & GPTE_LARGE_FRAME) + (linear & 0x1FF000)) & addrMask;
    u64 frame = pde & LARGE_4M_FRAME;
    // PDE 0x00802083 gives frame 0x00800000, and its bit 13 becomes physical bit 32, so the page
    // lies at 0x100800000.
    if (Pse36Offered())
        frame |= ((pde >> 13) & 0xFF) << 32;
    return (frame + (linear & 0x3FF000)) & addrMask;
}

// PhyMemFindRange answers with the OutPhyMemRange sentinel for a page outside the known ranges,
// not with null.
bool InRange(u32 page) { return PhyMemFindRange(page) != &OutPhyMemRange; }

// Reads the entries from the root down and keeps each value with its location. Accessed and dirty
// bits are written only after the whole walk has passed its checks, so a faulting walk changes no
// guest entry.
template <u32 Mode>
i32 GuestPageWalk(u64 linear, u64* phys, u32* error, u32 access)
{
    constexpr bool legacy = Mode == GUEST_PAGING_LEGACY;
    constexpr bool pae = Mode == GUEST_PAGING_PAE;
    constexpr u32 levels = legacy ? 2 : pae ? 3 : 4;
    constexpr u32 size = legacy ? 4 : 8;
    constexpr u32 indexBits = legacy ? 10 : 9;

    const GuestPagingModeInfo& mi = g_GuestPagingModeInfo[Mode];
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 cr4 = GuestCr4(vcpu);
    const bool nxe = (GuestEfer(vcpu) & GUEST_EFER_NXE) != 0;
    const bool smep = (cr4 & GUEST_CR4_SMEP) != 0;
    const bool pse = legacy && (cr4 & GUEST_CR4_PSE);
    const bool user = (access & PF_ERR_USER) != 0;
    const bool write = (access & PF_ERR_WRITE) != 0;
    const bool fetch = (access & PF_ERR_FETCH) != 0;

    u32 err = access & PF_ACCESS_REQUEST_MASK;
    // The fetch bit is reported only where the processor defines it: with SMEP, or with NXE in the
    // 8-byte formats. Only the error code loses it here; the rights checks still use the full
    // access.
    if (!(legacy ? smep : nxe || smep))
        err &= ~PF_ERR_FETCH;

    // Each pass reads CR3 and the A20 masks afresh, because a lost compare-exchange means the
    // tables changed and nothing from the old walk may be reused.
    for (;;) {
        const u64 addrMask = GuestPhysAddrMask();
        const u32 pageMask = GuestPageNumberMask();
        const u64 cr3 = GuestCr3(vcpu);
        u32 page = (u32)((cr3 & addrMask) >> PAGE_SHIFT);
        // A PAE root is a 32-byte table that may start inside a page, so CR3 bits 11-5 give its
        // offset. The tables below it start at offset 0.
        u32 offset = pae ? (u32)(cr3 & 0xFE0) : 0;
        u64 entries[levels];
        volatile void* where[levels];
        u32 walked = 0;
        bool large = false;
        bool allUser = true;
        bool denied = false;

        for (u32 level = levels;; level--) {
            const u32 shift = PAGE_SHIFT + indexBits * (level - 1);
            const u32 mask = pae && level == 3 ? 3 : (1u << indexBits) - 1;
            volatile void* p = GuestTableEntryAddress(page, offset + (u32)((linear >> shift) & mask) * size);
            const u64 e = GuestEntryRead(p, size);
            entries[walked] = e;
            where[walked] = p;
            walked++;
            // A PAE PDPTE carries no rights: only presence and its own
            // reserved bits (bit 63 among them) are checked.
            const bool pdpte = pae && level == 3;
            // PS counts only at level 2, and in legacy mode only with CR4.PSE. Otherwise the entry
            // is taken as a pointer to a page table. The flag also picks the reserved mask: level
            // 2 uses slot 2 without PS and slot 3 with it.
            const bool ps = level == 2 && (e & GPTE_PS) && (!legacy || pse);
            // Each step works on a copy, so the P bit from a postponed rights failure does not
            // leak into the error code of a lower entry that is not present.
            u32 stepErr = err;
            if (HvtCheckPteAccess(vcpu, pdpte ? 0 : access, e, &stepErr, mi.auReservedMask[2 * (level - 1) + ps])) {
                // Rights are reported only for a translation that exists: a
                // lower entry that is not present or has reserved bits set
                // wins over an upper entry's missing right.
                if ((stepErr & (PF_ERR_P | PF_ERR_RSVD)) != PF_ERR_P || ps || level == 1) {
                    *error = stepErr;
                    return -1;
                }
                denied = true;
            }
            // SMEP concerns pages that are user at every level carrying rights. A PDPTE has no US
            // bit, and counting it would make allUser false for each PAE address.
            if (!pdpte)
                allUser = allUser && (e & GPTE_US);
            if (ps) {
                large = true;
                break;
            }
            if (level == 1)
                break;
            page = (u32)((e & GPTE_FRAME) >> PAGE_SHIFT) & pageMask;
            offset = 0;
        }

        const u64 last = entries[walked - 1];
        const u64 frame = large ? LargePageAddress(legacy, last, linear, addrMask) : last & addrMask & ~0xFFFull;
        // Reached only when every entry was present and free of reserved bits, so a postponed
        // denial or a supervisor fetch from a user page is now a protection violation.
        if (denied || (fetch && !user && smep && allUser)) {
            *error = err | PF_ERR_P;
            return -1;
        }

        bool lost = false;
        // PAE starts at 1 to skip the PDPTE, whose bit 5 is reserved. Only the last entry gets the
        // dirty bit, and only for a write. Entries that already have their bits, or have no
        // backing memory, are not written.
        for (u32 i = pae ? 1 : 0; i < walked && !lost; i++) {
            const u64 bits = i == walked - 1 && write ? GPTE_A | GPTE_D : GPTE_A;
            if ((entries[i] & bits) != bits && where[i])
                lost = !GuestEntryAddBits(where[i], size, entries[i], bits);
        }
        // Bits set before the lost exchange stay set; the next pass finds them in place and does
        // not write them again.
        if (lost)
            continue;
        *phys = frame | (linear & 0xFFF);
        return 0;
    }
}

// The table-driven walk (algorithm of GuestPagingLookup): on success the
// leaf entry's location and value, the combined entry and the final page.
struct TableWalk {
    volatile void* pLeaf;
    u32 uPage;
    u64 uCombined;
};

// Unlike the per-mode walks, this takes its mode from the VCPU's paging cache state and checks no
// rights: it gathers them in uCombined for the caller. On failure the error code is adjusted and
// *out stays unset.
bool WalkTables(u32 vcpu, u64 linear, u32* err, TableWalk* out)
{
    const VcpuPagingState& state = MonState.PagingCache.Vcpu[vcpu];
    const GuestPagingModeInfo* mi = state.pModeInfo ? state.pModeInfo : &g_GuestPagingModeInfo[GUEST_PAGING_LEGACY];
    const GuestPagingMode* m = state.pMode ? state.pMode : &GuestPagingModeLegacy;
    // Any mode other than legacy or PAE is walked as long mode. Missing state pointers fall back
    // to legacy.
    const u32 mode = mi->uMode == GUEST_PAGING_LEGACY || mi->uMode == GUEST_PAGING_PAE ? mi->uMode : GUEST_PAGING_LONG;
    const bool legacy = mode == GUEST_PAGING_LEGACY;
    const u32 levels = g_GuestPagingModeInfo[mode].uLevelCount;
    const u32 size = legacy ? 4 : 8;
    const u64 cr4 = GuestCr4(vcpu);
    const u64 efer = GuestEfer(vcpu);
    const bool pse = !legacy || (cr4 & GUEST_CR4_PSE);
    const u64 xdReserved = !(efer & GUEST_EFER_NXE) || legacy ? GPTE_NX : 0;
    const u64 addrMask = GuestPhysAddrMask();
    const u32 pageMask = GuestPageNumberMask();
    const u64 cr3 = GuestCr3(vcpu);

    // A PAE root is aligned to 32 bytes, the others to a page.
    u64 table = (mode == GUEST_PAGING_PAE ? cr3 & ~0x1Full : cr3 & ~0xFFFull) & addrMask;
    u64 combined = RIGHTS;
    for (u32 level = levels; level >= 1; level--) {
        const GuestPagingModeLevel& l = m->Levels[level];
        // For legacy linear 0x00C03004, level 2 has shift 22 and index 3, so the entry lies 3 * 4
        // = 12 bytes into the table.
        const u64 at = table + ((linear >> l.uShift) & l.uIndexMask) * size;
        volatile void* p = GuestTableEntryAddress((u32)(at >> PAGE_SHIFT), (u32)(at & 0xFFF));
        const u64 e = GuestEntryRead(p, size);
        // The caller may have set P beforehand, as GuestPagingTranslate does, so it has to be
        // cleared for an entry that is not present.
        if (!(e & GPTE_P)) {
            *err &= ~PF_ERR_P;
            return false;
        }
        const bool large = level == 2 && (e & GPTE_PS) && pse;
        if (e & (mi->auReservedMask[2 * (level - 1) + large] | xdReserved)) {
            *err |= PF_ERR_P | PF_ERR_RSVD;
            return false;
        }
        const u32 target = (u32)((e & GPTE_FRAME) >> PAGE_SHIFT) & pageMask;
        // Memory outside the known ranges ends the walk with the error code as the caller left it,
        // P included if it was set.
        if (!InRange(target))
            return false;
        // The OR with ~RIGHTS protects NX collected higher up from the AND. An entry with P and US
        // but no RW turns combined 7 into 5. The PAE PDPTE is left out since it carries no rights.
        if (mode == GUEST_PAGING_LONG || level <= 2)
            combined = (combined & (e | ~RIGHTS)) | (e & GPTE_NX);
        if (large) {
            const u32 page = (u32)(LargePageAddress(legacy, e, linear, addrMask) >> PAGE_SHIFT) & pageMask;
            *out = {p, page, combined | GPTE_PS | (e & GPTE_G) | (u64)page << PAGE_SHIFT};
            return true;
        }
        if (level == 1) {
            *out = {p, target, combined | (e & GPTE_G) | (u64)target << PAGE_SHIFT};
            return true;
        }
        // A PAE PDPTE has no accessed bit: bit 5 is reserved there.
        if (!(e & GPTE_A) && p && !(mode == GUEST_PAGING_PAE && level == 3))
            AtomicOr32((volatile u32*)p, (u32)GPTE_A);
        table = (u64)target << PAGE_SHIFT;
    }
    return false;
}

} // namespace

// Indexed by mode number, so the order must follow the enum. The reserved masks are zero until
// InitGuestPteReservedMasks fills them.
GuestPagingModeInfo g_GuestPagingModeInfo[GUEST_PAGING_MODES] = {
    {GUEST_PAGING_OFF, nullptr, 0, 0, {}},
    {GUEST_PAGING_LEGACY, GuestPageWalkLegacy, 2, 4, {}},
    {GUEST_PAGING_PAE, GuestPageWalkPae, 3, 8, {}},
    {GUEST_PAGING_LONG, GuestPageWalkLong, 4, 8, {}},
};

GuestPagingMode GuestPagingModeLegacy;
GuestPagingMode GuestPagingModePae;
GuestPagingMode GuestPagingModeLong;

GuestPagingMode* GuestPagingModeOf(u32 mode)
{
    switch (mode) {
    case GUEST_PAGING_PAE: return &GuestPagingModePae;
    case GUEST_PAGING_LONG: return &GuestPagingModeLong;
    default: return &GuestPagingModeLegacy;
    }
}

// Read through the register access table; 0 while there is none (before
// initialisation chose it).
static u64 RegsRead(RegsGetFn RegsVTable::*slot, u32 vcpu) { return g_pRegsVTable ? (g_pRegsVTable->*slot)(vcpu) : 0; }

u64 GuestCr0(u32 vcpu) { return RegsRead(&RegsVTable::GetCr0, vcpu); }
u64 GuestCr3(u32 vcpu) { return RegsRead(&RegsVTable::GetCr3, vcpu); }
u64 GuestCr4(u32 vcpu) { return RegsRead(&RegsVTable::GetCr4, vcpu); }
// EFER comes from the emulator state, not the register access table, so it does not depend on
// g_pRegsVTable being set.
u64 GuestEfer(u32 vcpu) { return MonState.Emulate.Cpu[vcpu].Efer; }
// A VCPU changes the A20 masks while the others translate.
u64 GuestPhysAddrMask() { return AtomicReadRelaxed(&MonState.System.uLineA20PhyPageAddrMask); }
u32 GuestPageNumberMask() { return AtomicReadRelaxed(&MonState.System.uLineA20PhyPageIndexMask); }

// The order matters: PAE and LME select a format only once CR0.PG is set. PG and PAE without LME
// give PAE; adding LME gives long mode.
u32 GetGuestPagingMode(u32 vcpu)
{
    if (!(GuestCr0(vcpu) & GUEST_CR0_PG))
        return GUEST_PAGING_OFF;
    if (!(GuestCr4(vcpu) & GUEST_CR4_PAE))
        return GUEST_PAGING_LEGACY;
    return (GuestEfer(vcpu) & GUEST_EFER_LME) ? GUEST_PAGING_LONG : GUEST_PAGING_PAE;
}

void SetGuestPagingMode(u32 vcpu)
{
    MonState.Vcpu[vcpu].pGuestPagingModeInfo = &g_GuestPagingModeInfo[GetGuestPagingMode(vcpu)];
    // Flushed after the switch, so that translations cached under the former mode do not outlive
    // it.
    LinPhysCacheFlush(vcpu);
}

const GuestPagingModeInfo* GuestPagingModeInfoOf(u32 vcpu)
{
    const GuestPagingModeInfo* mi = MonState.Vcpu[vcpu].pGuestPagingModeInfo;
    // The first use before any SetGuestPagingMode selects the mode here, which also flushes the
    // VCPU's cache.
    if (MON_UNLIKELY(!mi)) {
        SetGuestPagingMode(vcpu);
        mi = MonState.Vcpu[vcpu].pGuestPagingModeInfo;
    }
    return mi;
}

void InitGuestPteReservedMasks()
{
    const u32 m = GetGuestPhysAddrWidth();
    // A 4 MB PDE can express physical bits only up to 39, so a wider guest address width is capped
    // at 40.
    const u32 mx = m < 40 ? m : 40;
    u64* legacy = g_GuestPagingModeInfo[GUEST_PAGING_LEGACY].auReservedMask;
    u64* pae = g_GuestPagingModeInfo[GUEST_PAGING_PAE].auReservedMask;
    u64* lm = g_GuestPagingModeInfo[GUEST_PAGING_LONG].auReservedMask;
    legacy[0] = legacy[2] = 0;
    // With a width of 36, PDE bits 16-13 carry physical bits 35-32 and bits 21-17 are reserved.
    // Without PSE-36 all of bits 21-13 are.
    legacy[3] = Pse36Offered() ? Bits(mx - 19, 21) : Bits(13, 21);
    // PAE reserves everything from the address width to bit 62, while the long-mode masks below
    // stop at bit 51 because bits 62-52 are ignored there.
    pae[0] = pae[2] = Bits(m, 62);
    pae[3] = Bits(m, 62) | Bits(13, 20);
    // Slot 4 is the PDPTE: bits 1, 2 and 5 to 8 are reserved, and bit 63 is too, whatever EFER.NXE
    // says.
    pae[4] = Bits(m, 63) | 0x1E6;
    lm[0] = lm[2] = lm[4] = Bits(m, 51);
    lm[3] = Bits(m, 51) | Bits(13, 20);
    // A level-4 entry cannot map a page, so its PS bit is reserved.
    lm[6] = Bits(m, 51) | GPTE_PS;
}

// Leaves pfnStep alone, so setting up the geometry does not drop a fill step already installed.
static void SetLevel(GuestPagingMode* mode, u32 level, u64 span, u32 indexMask, u32 shift)
{
    GuestPagingModeLevel& l = mode->Levels[level];
    l.uSpan = span;
    l.uIndexMask = indexMask;
    l.uShift = shift;
}

// A level's span is its entry count times the span below: 512 entries of 4 KB make 2 MB at level
// 1, and so on to 256 TB at level 4. The shift is the log2 of the span below.
void InitGuestPagingModeLong()
{
    SetLevel(&GuestPagingModeLong, 0, 1ull << 12, 0xFFF, 0);
    SetLevel(&GuestPagingModeLong, 1, 1ull << 21, 511, 12);
    SetLevel(&GuestPagingModeLong, 2, 1ull << 30, 511, 21);
    SetLevel(&GuestPagingModeLong, 3, 1ull << 39, 511, 30);
    SetLevel(&GuestPagingModeLong, 4, 1ull << 48, 511, 39);
}

// Ten index bits per level, as 4-byte entries fit 1024 to a page. Levels 3 and 4 are not set.
void InitGuestPagingModeLegacy()
{
    SetLevel(&GuestPagingModeLegacy, 0, 1ull << 12, 0xFFF, 0);
    SetLevel(&GuestPagingModeLegacy, 1, 1ull << 22, 1023, 12);
    SetLevel(&GuestPagingModeLegacy, 2, 1ull << 32, 1023, 22);
}

void InitGuestPagingModePae()
{
    SetLevel(&GuestPagingModePae, 0, 1ull << 12, 0xFFF, 0);
    SetLevel(&GuestPagingModePae, 1, 1ull << 21, 511, 12);
    SetLevel(&GuestPagingModePae, 2, 1ull << 30, 511, 21);
    // The top table has only four entries of 1 GB each, hence the index mask 3 and the 4 GB span.
    SetLevel(&GuestPagingModePae, 3, 1ull << 32, 3, 30);
}

// Serves both single entries and the combined rights of a whole walk. SMEP is not covered, since
// it depends on all levels together; the walks test it themselves.
u32 GuestCheckPteRights(u32 vcpu, u32 access, u32 user, u32 write, u32 noExecute)
{
    if ((access & PF_ERR_USER) && !user)
        return 1;
    if ((access & PF_ERR_FETCH) && noExecute && (GuestEfer(vcpu) & GUEST_EFER_NXE))
        return 1;
    if (!(access & PF_ERR_WRITE) || write)
        return 0;
    if (access & PF_ERR_USER)
        return 1;
    // A supervisor write to a read-only page is refused only while CR0.WP is set; a user write was
    // refused above regardless.
    return (GuestCr0(vcpu) & GUEST_CR0_WP) ? 1 : 0;
}

u32 HvtCheckPteAccess(u32 vcpu, u32 access, u64 entry, u32* error, u64 reservedMask)
{
    // Checked first, because the other bits of an entry that is not present mean nothing. The
    // error code stays untouched, which leaves P clear.
    if (!(entry & GPTE_P))
        return 1;
    const bool nxe = (GuestEfer(vcpu) & GUEST_EFER_NXE) != 0;
    // Reserved bits come before rights, so an entry failing both reports RSVD. Bit 63 joins them
    // while NXE is clear.
    if (entry & (reservedMask | (nxe ? 0 : GPTE_NX))) {
        *error |= PF_ERR_P | PF_ERR_RSVD;
        return 1;
    }
    if (GuestCheckPteRights(vcpu, access, (entry & GPTE_US) != 0, (entry & GPTE_RW) != 0, (entry & GPTE_NX) != 0)) {
        *error |= PF_ERR_P;
        return 1;
    }
    return 0;
}

i32 GuestPageWalkLegacy(u64 linear, u64* phys, u32* error, u32 access)
{
    return GuestPageWalk<GUEST_PAGING_LEGACY>(linear, phys, error, access);
}

i32 GuestPageWalkPae(u64 linear, u64* phys, u32* error, u32 access)
{
    return GuestPageWalk<GUEST_PAGING_PAE>(linear, phys, error, access);
}

i32 GuestPageWalkLong(u64 linear, u64* phys, u32* error, u32 access)
{
    return GuestPageWalk<GUEST_PAGING_LONG>(linear, phys, error, access);
}

volatile void* GuestPagingLookup(u64 linear, u64* combined, u32* error)
{
    TableWalk w;
    if (!WalkTables(GetCurrentVcpuNumber(), linear, error, &w))
        return nullptr;
    *combined = w.uCombined;
    return w.pLeaf;
}

u32 GuestPagingTranslate(u64 linear, u32 access, u64* combined, u32* error)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 cr4 = GuestCr4(vcpu);
    const u64 efer = GuestEfer(vcpu);
    // P is set in advance and WalkTables clears it for an entry that is not present.
    u32 err = (access & PF_ACCESS_REQUEST_MASK) | PF_ERR_P;
    if (!(((efer & GUEST_EFER_NXE) && (cr4 & GUEST_CR4_PAE)) || (cr4 & GUEST_CR4_SMEP)))
        err &= ~PF_ERR_FETCH;
    TableWalk w;
    // For a large page the walk checked only the frame in the PDE, so the 4 KB page actually
    // addressed is checked here.
    if (!WalkTables(vcpu, linear, &err, &w) || !InRange(w.uPage)) {
        *error = err;
        return 0;
    }
    const u64 c = w.uCombined;
    const bool userPage = (c & GPTE_US) != 0;
    if (GuestCheckPteRights(vcpu, access, userPage, (c & GPTE_RW) != 0, (c & GPTE_NX) != 0) ||
        ((access & PF_ERR_FETCH) && !(access & PF_ERR_USER) && (cr4 & GUEST_CR4_SMEP) && userPage)) {
        *error = err | PF_ERR_P;
        return 0;
    }
    // The leaf is marked only after the rights passed. Both bits lie in the low 32 bits, so one
    // 32-bit OR fits either entry size. It sets them without comparing against the value the walk
    // read.
    if (w.pLeaf)
        AtomicOr32((volatile u32*)w.pLeaf, (u32)((access & PF_ERR_WRITE) ? GPTE_A | GPTE_D : GPTE_A));
    *combined = c;
    return 1;
}

u64 GuestEntryRead(volatile const void* p, u32 size)
{
    // All ones has P set, so such an entry counts as present, and the reserved-bit checks decide
    // whether it faults.
    if (!p)
        return size == 4 ? 0xFFFFFFFFull : ~0ull;
    // A 4-byte entry is zero-extended, so bit 63 stays clear and no legacy entry appears as
    // no-execute.
    return size == 4 ? AtomicRead32((volatile const u32*)p) : AtomicRead64((volatile const u64*)p);
}

// The exchange returns the value it found; anything but the expected one means another writer came
// first and nothing was stored.
bool GuestEntryAddBits(volatile void* p, u32 size, u64 expected, u64 bits)
{
    if (size == 4)
        return AtomicCmpXchg32((volatile u32*)p, (u32)expected, (u32)(expected | bits)) == (u32)expected;
    return AtomicCmpXchg64((volatile u64*)p, expected, expected | bits) == expected;
}

volatile void* GuestTableEntryAddress(u32 page, u32 offset)
{
    // The range is checked before mapping, so a page outside guest memory does not reach the page
    // cache. Both failures are logged and give null.
    u8* map = InRange(page) ? (u8*)PhyPageCacheMapPage(page, 0) : nullptr;
    if (!map) {
        if (LogLevelOn(1))
            OutputToLog(1, "PANIC@35.1 %x", page);
        return nullptr;
    }
    return map + offset;
}

} // namespace Mon
