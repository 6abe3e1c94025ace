// Least form of the guest paging modes that the shadow page cache needs:
// the level tables, the reserved-bit masks and the entry checks. The guest
// page walks of emulation come with the guest paging module.
#include "Core/Paging/GuestPagingModes.h"
#include "Core/MonitorState.h"
#include "Core/Paging/ShadowFill.h"
#include "Core/RegsVTable.h"

namespace Mon {

GuestPagingModeInfo g_GuestPagingModeInfo[4] = {
    {GUEST_PAGING_OFF, nullptr, 0, 0, {}},
    {GUEST_PAGING_LEGACY, nullptr, 2, 4, {}},
    {GUEST_PAGING_PAE, nullptr, 3, 8, {}},
    {GUEST_PAGING_LONG, nullptr, 4, 8, {}},
};
GuestPagingMode GuestPagingModeLegacy;
GuestPagingMode GuestPagingModePae;
GuestPagingMode GuestPagingModeLong;

namespace {

constexpr u64 CPUID_EDX1_PSE36 = 1ull << 17;

// Bits a to b inclusive.
constexpr u64 Bits(u32 a, u32 b) { return (b >= 63 ? ~0ull : (2ull << b) - 1) & ~((1ull << a) - 1); }

u32 GuestPhysWidth()
{
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    u32 m = f.Masks.uPhysAddrWidth ? f.Masks.uPhysAddrWidth : f.uPhysAddrWidth;
    return m ? m : 36;
}

u64 RegsRead(RegsGetFn RegsVTable::*slot, u32 vcpu)
{
    return g_pRegsVTable ? (g_pRegsVTable->*slot)(vcpu) : 0;
}

} // namespace

GuestPagingMode* GuestPagingModeOf(u32 mode)
{
    switch (mode) {
    case GUEST_PAGING_PAE: return &GuestPagingModePae;
    case GUEST_PAGING_LONG: return &GuestPagingModeLong;
    default: return &GuestPagingModeLegacy;
    }
}

u64 GuestCr0(u32 vcpu) { return RegsRead(&RegsVTable::GetCr0, vcpu); }
u64 GuestCr3(u32 vcpu) { return RegsRead(&RegsVTable::GetCr3, vcpu); }
u64 GuestCr4(u32 vcpu) { return RegsRead(&RegsVTable::GetCr4, vcpu); }
u64 GuestEfer(u32 vcpu) { return MonState.Emulate.Cpu[vcpu].Efer; }
u64 GuestPhysAddrMask() { return MonState.System.uLineA20PhyPageAddrMask; }
u32 GuestPageNumberMask() { return MonState.System.uLineA20PhyPageIndexMask; }

u32 GetGuestPagingMode(u32 vcpu)
{
    if (!(GuestCr0(vcpu) & GUEST_CR0_PG))
        return GUEST_PAGING_OFF;
    if (!(GuestCr4(vcpu) & GUEST_CR4_PAE))
        return GUEST_PAGING_LEGACY;
    return (GuestEfer(vcpu) & GUEST_EFER_LME) ? GUEST_PAGING_LONG : GUEST_PAGING_PAE;
}

void InitGuestPteReservedMasks()
{
    u32 m = GuestPhysWidth();
    u32 mx = m < 40 ? m : 40;
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    bool pse36 = (f.uLeaf1Edx & CPUID_EDX1_PSE36) && (f.Masks.FEATURES_MASK & CPUID_EDX1_PSE36);
    u64* legacy = g_GuestPagingModeInfo[GUEST_PAGING_LEGACY].auReservedMask;
    legacy[0] = legacy[2] = 0;
    legacy[3] = pse36 ? Bits(mx - 19, 21) : Bits(13, 21);
    u64* pae = g_GuestPagingModeInfo[GUEST_PAGING_PAE].auReservedMask;
    pae[0] = pae[2] = Bits(m, 62);
    pae[3] = Bits(m, 62) | Bits(13, 20);
    pae[4] = Bits(m, 63) | 0x1E6;
    u64* lm = g_GuestPagingModeInfo[GUEST_PAGING_LONG].auReservedMask;
    lm[0] = lm[2] = lm[4] = Bits(m, 51);
    lm[3] = Bits(m, 51) | Bits(13, 20);
    lm[6] = Bits(m, 51) | GPTE_PS;
}

void InitGuestPagingModeLong()
{
    GuestPagingModeLong = {{
        {0x1000, 0xFFF, 0, nullptr},
        {0x200000, 511, 12, ShadowStepLongPt},
        {0x40000000, 511, 21, ShadowStepLongPd},
        {0x8000000000, 511, 30, ShadowStepLongPdpt},
        {0x1000000000000, 511, 39, ShadowStepLongPml4},
    }};
}

void InitGuestPagingModeLegacy()
{
    GuestPagingModeLegacy = {{
        {0x1000, 0xFFF, 0, nullptr},
        {0x400000, 1023, 12, ShadowStepLegacyPt},
        {0x100000000, 1023, 22, ShadowStepLegacyPd},
        {},
        {},
    }};
}

void InitGuestPagingModePae()
{
    GuestPagingModePae = {{
        {0x1000, 0xFFF, 0, nullptr},
        {0x200000, 511, 12, ShadowStepPaePt},
        {0x40000000, 511, 21, ShadowStepPaePd},
        {0x100000000, 3, 30, ShadowStepPaePdpt},
        {},
    }};
}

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
    return (GuestCr0(vcpu) & GUEST_CR0_WP) ? 1 : 0;
}

u32 HvtCheckPteAccess(u32 vcpu, u32 access, u64 entry, u32* error, u64 reservedMask)
{
    if (!(entry & GPTE_P))
        return 1;
    u64 reserved = reservedMask | ((GuestEfer(vcpu) & GUEST_EFER_NXE) ? 0 : GPTE_NX);
    if (entry & reserved) {
        *error |= PF_ERR_P | PF_ERR_RSVD;
        return 1;
    }
    bool user = access & PF_ERR_USER;
    if ((user && !(entry & GPTE_US)) ||
        ((access & PF_ERR_FETCH) && (entry & GPTE_NX) && (GuestEfer(vcpu) & GUEST_EFER_NXE)) ||
        ((access & PF_ERR_WRITE) && !(entry & GPTE_RW) && (user || (GuestCr0(vcpu) & GUEST_CR0_WP)))) {
        *error |= PF_ERR_P;
        return 1;
    }
    return 0;
}

} // namespace Mon
