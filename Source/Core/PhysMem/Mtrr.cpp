#include "Core/PhysMem/Mtrr.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/HostCpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostCpuState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "MsrDefs.h"

namespace Mon {

namespace {

constexpr u64 MTRR_ENABLE = 0x800;
constexpr u64 MTRR_FIXED_ENABLE = 0x400;
constexpr u64 MTRR_MASK_VALID = 0x800;
// Guest RAM above 2.75 GB is moved above 4 GB, past the PCI hole.
constexpr u32 PCI_HOLE_FIRST_PAGE = 0xB0000;
constexpr u32 PCI_HOLE_PAGES = 0x50000;
constexpr u32 MTRR_LARGEST_BLOCK = 1u << 25;

constexpr u64 FIXED_WB = 0x0606060606060606;
constexpr u64 FIXED_WP = 0x0505050505050505;

enum MtrrFixedIndex : u32 { FIX64K_00000, FIX16K_80000, FIX16K_A0000, FIX4K_C0000, FIX4K_F0000 = 9, FIX4K_F8000 };

// Variable ranges that cover [first, first + count) with naturally aligned
// power-of-two blocks, largest first.
void MtrrAddSpan(u32 vcpu, u32 first, u32 count, u32 type)
{
    while (count) {
        u32 block = MTRR_LARGEST_BLOCK;
        while (block > count || (first & (block - 1)))
            block >>= 1;
        if (!MtrrAddRange(vcpu, first, block, type)) {
            OutputToLog(0, "[MtrrAddRange] No free variable MTRRs left (%u).", MonState.Param.uGuestMemPages);
            return;
        }
        first += block;
        count -= block;
    }
}

// The manual's precedence where variable ranges overlap; combinations it
// leaves undefined take the uncached type, which never caches what one of
// the ranges forbids.
u32 MtrrCombine(u32 a, u32 b)
{
    if (a == b)
        return a;
    if ((a == MEM_TYPE_WT && b == MEM_TYPE_WB) || (a == MEM_TYPE_WB && b == MEM_TYPE_WT))
        return MEM_TYPE_WT;
    return MEM_TYPE_UC;
}

u32 MtrrFixedType(const GUEST_MSR_STORE& s, u32 page)
{
    u32 reg, byte;
    if (page < 0x80) {
        reg = FIX64K_00000;
        byte = page / 16;
    } else if (page < 0xA0) {
        reg = FIX16K_80000;
        byte = (page - 0x80) / 4;
    } else if (page < 0xC0) {
        reg = FIX16K_A0000;
        byte = (page - 0xA0) / 4;
    } else {
        reg = FIX4K_C0000 + (page - 0xC0) / 8;
        byte = page % 8;
    }
    return (u32)(s.IA32_MTRR_FIX[reg] >> (byte * 8)) & 0xFF;
}

// Effective types by MTRR type (rows UC, WC, WT, WP, WB) and PAT type
// (columns UC, WC, -, -, WT, WP, WB, UC-).
constexpr u8 kMtrrRow[7] = {0, 1, 0xFF, 0xFF, 2, 3, 4};
constexpr u8 kEffectiveType[5][8] = {
    {MEM_TYPE_UC, MEM_TYPE_WC, 0, 0, MEM_TYPE_UC, MEM_TYPE_UC, MEM_TYPE_UC, MEM_TYPE_UC},
    {MEM_TYPE_UC, MEM_TYPE_WC, 0, 0, MEM_TYPE_UC, MEM_TYPE_UC, MEM_TYPE_WC, MEM_TYPE_WC},
    {MEM_TYPE_UC, MEM_TYPE_WC, 0, 0, MEM_TYPE_WT, MEM_TYPE_WP, MEM_TYPE_WT, MEM_TYPE_UC},
    {MEM_TYPE_UC, MEM_TYPE_WC, 0, 0, MEM_TYPE_WT, MEM_TYPE_WP, MEM_TYPE_WP, MEM_TYPE_WC},
    {MEM_TYPE_UC, MEM_TYPE_WC, 0, 0, MEM_TYPE_WT, MEM_TYPE_WP, MEM_TYPE_WB, MEM_TYPE_UC},
};

} // namespace

bool MtrrAddRange(u32 vcpu, u32 firstPage, u32 count, u32 type)
{
    u64* pairs = MonState.Vcpu[vcpu].MsrState.Guest.IA32_MTRR_PHYS;
    const u32 width = GetGuestPhysAddrWidth();
    for (u32 i = 0; i < MTRR_VAR_COUNT; i++) {
        if (pairs[2 * i + 1])
            continue;
        pairs[2 * i] = ((u64)firstPage << 12) | type;
        pairs[2 * i + 1] = (((~(u64)(count - 1)) << 12) | MTRR_MASK_VALID) & ((1ull << width) - 1);
        return true;
    }
    return false;
}

void GuestMsrPowerOn(u32 vcpu)
{
    GUEST_MSR_STORE& s = MonState.Vcpu[vcpu].MsrState.Guest;
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;

    s = {};
    s.AMD64_SYSCFG = 0x20601;
    s.AMD64_NB_CFG = 0x0040000100100008;
    const u64 tscHz = GetTscFrequency();
    const u32 bus = MonState.Param.uBusSpeed;
    if (tscHz / 1000000 == 0 || bus == 0) {
        OutputToLog(0, "Incorrect bus_speed(%llu)/cpu_speed(%u)", tscHz, bus);
        s.IA32_PERF_STATUS = 0x60000000000;
    } else {
        s.IA32_PERF_STATUS = (tscHz / 1000000 / bus) << 40;
    }
    s.IA32_MISC_ENABLE = 0x1810;
    s.IA32_MTRRCAP = 0x508;
    s.IA32_MTRR_DEF_TYPE = MTRR_ENABLE | MTRR_FIXED_ENABLE | MEM_TYPE_UC;
    s.IA32_MTRR_FIX[FIX64K_00000] = FIXED_WB;
    s.IA32_MTRR_FIX[FIX16K_80000] = FIXED_WB;
    s.IA32_MTRR_FIX[FIX4K_C0000] = FIXED_WP;
    s.IA32_MTRR_FIX[FIX4K_F0000] = FIXED_WP;
    s.IA32_MTRR_FIX[FIX4K_F8000] = FIXED_WP;
    u32 span = MonState.Param.uGuestMemPages;
    if (span > PCI_HOLE_FIRST_PAGE) {
        MtrrAddSpan(vcpu, PCI_HOLE_FIRST_PAGE, PCI_HOLE_PAGES, MEM_TYPE_UC);
        span += PCI_HOLE_PAGES;
    }
    MtrrAddSpan(vcpu, 0, span, MEM_TYPE_WB);
    s.IA32_CR_PAT = 0x0007040600070406;
    s.IA32_FEATURE_CONTROL_MSR = (f.uLeaf1Ecx & CPUID1_ECX_VMX) ? 5 : 0;
}

void GuestMsrInitVcpu(u32 vcpu)
{
    HOST_MSR_SWITCH& sw = MonState.Vcpu[vcpu].MsrState.Switch;
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;

    GuestMsrPowerOn(vcpu);
    if (HostHasPat() && MonState.Param.uPatParam)
        sw.uHostPat = HwReadMsr(MSR_IA32_CR_PAT);

    sw.uEferSetMask = 0;
    sw.uEferKeepMask = ~0ull;
    sw.bSyscallInUse = 0;
    if (HostHasSyscall()) {
        sw.uEferSetMask |= EFER_SCE;
        sw.bSyscallInUse = 1;
    }
    if (HostHasNx())
        sw.uEferSetMask |= EFER_NXE;
    if (f.uExtEdx & CPUIDX_EDX_FFXSR)
        sw.uEferKeepMask &= ~EFER_FFXSR;

    XcrStateInit(vcpu);
    MonState.Vcpu[vcpu].MonitorXcr0 = MonState.Vcpu[vcpu].XcrState.Guest.uAllowedMask;
}

u32 MtrrGetMemType(u32 page, u32* type)
{
    const GUEST_MSR_STORE& s = MonState.Vcpu[0].MsrState.Guest;
    const u64 def = s.IA32_MTRR_DEF_TYPE;
    *type = (u32)(def & 0xFF);
    if (!(def & MTRR_ENABLE))
        return 0;
    if ((def & MTRR_FIXED_ENABLE) && page < 0x100) {
        *type = MtrrFixedType(s, page);
        return 1;
    }
    u32 matched = 0, combined = 0;
    for (u32 i = 0; i < MTRR_VAR_COUNT; i++) {
        const u64 base = s.IA32_MTRR_PHYS[2 * i], mask = s.IA32_MTRR_PHYS[2 * i + 1];
        if (!(mask & MTRR_MASK_VALID))
            continue;
        const u64 maskPages = mask >> 12, basePages = base >> 12;
        if ((page & maskPages) != (basePages & maskPages))
            continue;
        const u32 t = (u32)(base & 0xFF);
        combined = matched ? MtrrCombine(combined, t) : t;
        matched = 1;
    }
    if (matched)
        *type = combined;
    return matched;
}

u32 MemTypeWithPat(u32 mtrr, u32 pat)
{
    if (mtrr > MEM_TYPE_WB || kMtrrRow[mtrr] == 0xFF || pat > MEM_TYPE_UC_MINUS || pat == 2 || pat == 3)
        return MEM_TYPE_UC;
    return kEffectiveType[kMtrrRow[mtrr]][pat];
}

u32 PhyMemCanMapLargePage(u32 page, const PhyMemRange* range)
{
    if (range->uType != GUEST_PHY_MEM_TYPE_MIDDLE && range->uType != GUEST_PHY_MEM_TYPE_HIGH)
        return 0;
    const u32 first = page & ~0x1FFu, last = page | 0x1FF;
    if (first < range->uFirstPage || last > range->uLastPage)
        return 0;
    for (u32 p = first; p <= last; p++) {
        const PhyPageInfo* info = GetPhyPageInfoInRange(p, const_cast<PhyMemRange*>(range));
        if (info && (PhyPageFlags(info) & PHY_PAGE_PROTECT_MASK))
            return 0;
    }
    return 1;
}

} // namespace Mon
