// The VT-x register cache and the register table over the VMCS.
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Diag.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Hw.h"
#include "Vanderpool/VmxAccess.h"

// Puts a per-VCPU write-back cache between the register table and the guest state that VT-x keeps
// in the VMCS, one MSR and CR2. Table slots are template instances: a getter ends in CacheGet,
// which reads the hardware once per stale entry, and a setter ends in CacheSet, which only changes
// the array and the masks. RegsCacheFlushVmcs pushes dirty entries out and marks the cache stale;
// RegsCacheLoadAllVmcs does the reverse and leaves everything dirty. Control registers take their
// own path through RegsCacheGetCr with a fill function, and the two Vmcb functions use those same
// entries for AMD-V.
#define MON_SOURCE_FILE "Core\\MonitorState"

namespace Mon {

// Starts zeroed, so no entry is stale or dirty at first: until the first flush a get returns what
// was last set, or 0, without touching the hardware.
VMCS_REG_CACHE VmcsRegCache[MAX_VCPUS];

namespace {

// The VMCS has no guest field for this register, so its cache entry is filled from and written to
// the MSR itself.
constexpr u32 MSR_KERNEL_GS_BASE = 0xC0000102;

// The VMCS field of each cached entry, by bit number.
constexpr u32 kEncodings16[VMCS_C16_COUNT] = {VMCS_GUEST_LDTR_SEL, VMCS_GUEST_TR_SEL};
// The position must equal the enum value in VmcsCache32Bit: bit 4, VMCS_C32_LDTR_AR, selects the
// fifth entry. An entry out of place would make a slot read and write another register without any
// error.
constexpr u32 kEncodings32[VMCS_C32_COUNT] = {
    VMCS_GUEST_LDTR_LIMIT, VMCS_GUEST_TR_LIMIT, VMCS_GUEST_GDTR_LIMIT, VMCS_GUEST_IDTR_LIMIT,
    VMCS_GUEST_LDTR_AR,    VMCS_GUEST_TR_AR,    VMCS_GUEST_SYSENTER_CS,
};
constexpr u32 kEncodingsNatural[VMCS_CN_COUNT] = {
    VMCS_GUEST_LDTR_BASE, VMCS_GUEST_TR_BASE, VMCS_GUEST_GDTR_BASE,    VMCS_GUEST_IDTR_BASE,    VMCS_GUEST_RSP,
    VMCS_GUEST_DR7,       VMCS_GUEST_RIP,     VMCS_GUEST_RFLAGS,       VMCS_GUEST_SYSENTER_ESP, VMCS_GUEST_SYSENTER_EIP,
};

// The sources of stale entries are reachable only on the VCPU's processor.
void CheckOwnVcpu(u32 vcpu)
{
    // VMREAD, RDMSR and a CR2 read act on the executing processor, so a fill for another VCPU
    // would store this VCPU's register under the other's number.
    if (GetCurrentVcpuNumber() != vcpu)
        MON_ABORT("Bad VCPU number");
}

// Returns the entry zero-extended to 64 bits, filling it first if it is stale. The fill leaves the
// dirty bit alone, because the value already equals the one in the VMCS and needs no write-back.
template <typename T>
u64 CacheGet(u32 vcpu, T* values, RegsCacheMasks& m, const u32* encodings, u32 bit)
{
    u32 b = 1u << bit;
    if (MON_UNLIKELY(m.uStale & b)) {
        CheckOwnVcpu(vcpu);
        values[bit] = (T)VmcsRead(encodings[bit]);
        m.uStale &= ~b;
    }
    return values[bit];
}

// Narrows the value to the width of the group. The stale bit has to go together with the write;
// otherwise the next get would replace the new value with the old one from the VMCS.
template <typename T>
void CacheSet(T* values, RegsCacheMasks& m, u32 bit, u64 value)
{
    values[bit] = (T)value;
    m.uStale &= ~(1u << bit);
    m.uDirty |= 1u << bit;
}

// The three VMCS groups: where their values and masks are in the cache, the
// field of each bit, and all their bits.
struct Group16 {
    // Member pointers let one template body work on arrays of different element types:
    // c.*G::values is the array of whichever VCPU's cache is passed in.
    static constexpr auto values = &VMCS_REG_CACHE::a16;
    static constexpr auto masks = &VMCS_REG_CACHE::Bits16;
    static constexpr const u32* encodings = kEncodings16;
    static constexpr u32 all = VMCS_C16_ALL;
};
struct Group32 {
    static constexpr auto values = &VMCS_REG_CACHE::a32;
    static constexpr auto masks = &VMCS_REG_CACHE::Bits32;
    static constexpr const u32* encodings = kEncodings32;
    static constexpr u32 all = VMCS_C32_ALL;
};
struct GroupNatural {
    static constexpr auto values = &VMCS_REG_CACHE::aNatural;
    static constexpr auto masks = &VMCS_REG_CACHE::Natural;
    static constexpr const u32* encodings = kEncodingsNatural;
    static constexpr u32 all = VMCS_CN_ALL;
};

// Writes one group's dirty entries to the current VMCS. Afterwards all entries are stale,
// including those never written, since the guest can change any of them once it runs.
template <typename G> void FlushGroup(VMCS_REG_CACHE& c)
{
    RegsCacheMasks& m = c.*G::masks;
    // Each round clears the lowest set bit, so fields go out in ascending bit order: 0x12 writes
    // bit 1, leaves 0x10, writes bit 4 and ends at 0.
    for (u32 dirty = m.uDirty; dirty; dirty &= dirty - 1) {
        u32 bit = __builtin_ctz(dirty);
        VmcsWrite(G::encodings[bit], (c.*G::values)[bit]);
    }
    m.uDirty = 0;
    m.uStale = G::all;
}

// Reads only what is stale, so a value set since the last flush is not overwritten by the older
// one in the VMCS. With uStale 0x3C, bits 2 to 5 are read, and then uDirty becomes 0x7F for the
// 32-bit group.
template <typename G> void LoadGroup(VMCS_REG_CACHE& c)
{
    RegsCacheMasks& m = c.*G::masks;
    for (u32 stale = m.uStale; stale; stale &= stale - 1) {
        u32 bit = __builtin_ctz(stale);
        (c.*G::values)[bit] = VmcsRead(G::encodings[bit]);
    }
    m.uStale = 0;
    m.uDirty = G::all;
}

// The group and bit are template arguments, which leaves a plain function of the VCPU number that
// fits a slot of the register table.
template <typename G, u32 Bit> u64 VmcsGet(u32 vcpu)
{
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    return CacheGet(vcpu, c.*G::values, c.*G::masks, G::encodings, Bit);
}

template <typename G, u32 Bit> void VmcsSet(u32 vcpu, u64 value)
{
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    CacheSet(c.*G::values, c.*G::masks, Bit, value);
}

// The attribute slots convert the cached access rights to and from the
// attribute bytes of a descriptor image.
template <u32 Bit> DESCRIPTOR_INFO AccessRightsDescriptor(u32 vcpu)
{
    // Starts from zero because the conversion supplies just the attribute bytes and the valid
    // flag; base and limit in the returned image therefore read as 0 and must come from their own
    // slots.
    DESCRIPTOR_INFO d = {};
    VtxSetSegAccessRights((u32)VmcsGet<Group32, Bit>(vcpu), &d);
    return d;
}

template <u32 Bit> u64 VmcsGetAttr(u32 vcpu) { return AccessRightsDescriptor<Bit>(vcpu).Descr64[0]; }
template <u32 Bit> u32 VmcsGetValid(u32 vcpu) { return AccessRightsDescriptor<Bit>(vcpu).bValid; }

// Uses only bytes 5 and 6 of the image. Bytes 8B 8F form 0x8F8B, which is masked to 0x808B; with
// valid 0 the unusable bit makes it 0x1808B.
template <u32 Bit> void VmcsSetAttr(u32 vcpu, u64 image, u32 valid)
{
    DESCRIPTOR_INFO d = {};
    d.Descr64[0] = image;
    d.bValid = valid;
    VmcsSet<Group32, Bit>(vcpu, VtxGetSegAccessRights(&d));
}

u64 VmcsGetKernelGSBase(u32 vcpu)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "GetKernelGSBaseIntel", __LINE__);
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    // The group has a single entry, so the whole mask is tested instead of one bit.
    if (c.Msr.uStale) {
        CheckOwnVcpu(vcpu);
        c.uKernelGsBase = HwReadMsr(MSR_KERNEL_GS_BASE);
        c.Msr.uStale = 0;
    }
    // Copied out before the region ends, so the returned value is the one the stale test above
    // applied to.
    u64 value = c.uKernelGsBase;
    IrqOffRegionEnd(&region);
    return value;
}

// Defers the MSR write to the next flush, so it may be called for a VCPU other than the current
// one.
void VmcsSetKernelGSBase(u32 vcpu, u64 value)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "SetKernelGSBaseIntel", __LINE__);
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    c.uKernelGsBase = value;
    c.Msr.uStale = 0;
    c.Msr.uDirty = REGS_CACHE_MSR_ALL;
    IrqOffRegionEnd(&region);
}

// CR2 has no VMCS field and lives in the processor. The VCPU argument is unused and there only to
// match the fill signature; the ownership check in RegsCacheGetCr makes the read valid.
u64 ProcessorCr2(u32) { return HwReadCr(2); }

u64 VmcsGetCr0(u32 vcpu) { return RegsCacheGetCr(vcpu, REGS_CACHE_CR0, VtxGetGuestCr0); }
u64 VmcsGetCr2(u32 vcpu) { return RegsCacheGetCr(vcpu, REGS_CACHE_CR2, ProcessorCr2); }
u64 VmcsGetCr3(u32 vcpu) { return RegsCacheGetCr(vcpu, REGS_CACHE_CR3, VtxGetGuestCr3); }
u64 VmcsGetCr4(u32 vcpu) { return RegsCacheGetCr(vcpu, REGS_CACHE_CR4, VtxGetGuestCr4); }

void VmcsSetCr2(u32 vcpu, u64 value)
{
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    CacheSet(c.aCr, c.Cr, REGS_CACHE_CR2, value);
}

} // namespace

// The stale bit is cleared only after fill returns, so fill must not request the same entry
// through this function, or it would recurse.
u64 RegsCacheGetCr(u32 vcpu, u32 bit, u64 (*fill)(u32 vcpu))
{
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    u32 b = 1u << bit;
    if (MON_UNLIKELY(c.Cr.uStale & b)) {
        CheckOwnVcpu(vcpu);
        c.aCr[bit] = fill(vcpu);
        c.Cr.uStale &= ~b;
    }
    return c.aCr[bit];
}

// Takes the guest-visible value. Deriving the hardware value and read shadow is left to the back
// end's setter at flush time, so repeated sets before an entry cost one conversion.
void RegsCacheSetCr0(u32 vcpu, u64 value) { CacheSet(VmcsRegCache[vcpu].aCr, VmcsRegCache[vcpu].Cr, REGS_CACHE_CR0, value); }
void RegsCacheSetCr3(u32 vcpu, u64 value) { CacheSet(VmcsRegCache[vcpu].aCr, VmcsRegCache[vcpu].Cr, REGS_CACHE_CR3, value); }
void RegsCacheSetCr4(u32 vcpu, u64 value) { CacheSet(VmcsRegCache[vcpu].aCr, VmcsRegCache[vcpu].Cr, REGS_CACHE_CR4, value); }

// DR0 to DR3 and DR6 bypass the cache and use the processor's registers, while DR7 has a VMCS
// field and is cached. The valid flags of LDTR and TR have no setter of their own: they are
// changed through the attribute setters.
RegsVTable RegsVTableIntel = {
    .GetGdtrLimit = VmcsGet<Group32, VMCS_C32_GDTR_LIMIT>,
    .SetGdtrLimit = VmcsSet<Group32, VMCS_C32_GDTR_LIMIT>,
    .GetGdtrBase = VmcsGet<GroupNatural, VMCS_CN_GDTR_BASE>,
    .SetGdtrBase = VmcsSet<GroupNatural, VMCS_CN_GDTR_BASE>,
    .GetIdtrLimit = VmcsGet<Group32, VMCS_C32_IDTR_LIMIT>,
    .SetIdtrLimit = VmcsSet<Group32, VMCS_C32_IDTR_LIMIT>,
    .GetIdtrBase = VmcsGet<GroupNatural, VMCS_CN_IDTR_BASE>,
    .SetIdtrBase = VmcsSet<GroupNatural, VMCS_CN_IDTR_BASE>,
    .GetLdtrSel = VmcsGet<Group16, VMCS_C16_LDTR_SEL>,
    .SetLdtrSel = VmcsSet<Group16, VMCS_C16_LDTR_SEL>,
    .GetLdtrLimit = VmcsGet<Group32, VMCS_C32_LDTR_LIMIT>,
    .SetLdtrLimit = VmcsSet<Group32, VMCS_C32_LDTR_LIMIT>,
    .GetLdtrBase = VmcsGet<GroupNatural, VMCS_CN_LDTR_BASE>,
    .SetLdtrBase = VmcsSet<GroupNatural, VMCS_CN_LDTR_BASE>,
    .GetLdtrAttr = VmcsGetAttr<VMCS_C32_LDTR_AR>,
    .SetLdtrAttr = VmcsSetAttr<VMCS_C32_LDTR_AR>,
    .GetLdtrValid = VmcsGetValid<VMCS_C32_LDTR_AR>,
    .GetTrSel = VmcsGet<Group16, VMCS_C16_TR_SEL>,
    .SetTrSel = VmcsSet<Group16, VMCS_C16_TR_SEL>,
    .GetTrLimit = VmcsGet<Group32, VMCS_C32_TR_LIMIT>,
    .SetTrLimit = VmcsSet<Group32, VMCS_C32_TR_LIMIT>,
    .GetTrBase = VmcsGet<GroupNatural, VMCS_CN_TR_BASE>,
    .SetTrBase = VmcsSet<GroupNatural, VMCS_CN_TR_BASE>,
    .GetTrAttr = VmcsGetAttr<VMCS_C32_TR_AR>,
    .SetTrAttr = VmcsSetAttr<VMCS_C32_TR_AR>,
    .GetTrValid = VmcsGetValid<VMCS_C32_TR_AR>,
    .GetRsp = VmcsGet<GroupNatural, VMCS_CN_RSP>,
    .SetRsp = VmcsSet<GroupNatural, VMCS_CN_RSP>,
    .GetRip = VmcsGet<GroupNatural, VMCS_CN_RIP>,
    .SetRip = VmcsSet<GroupNatural, VMCS_CN_RIP>,
    .GetRflags = VmcsGet<GroupNatural, VMCS_CN_RFLAGS>,
    .SetRflags = VmcsSet<GroupNatural, VMCS_CN_RFLAGS>,
    .GetSysenterCs = VmcsGet<Group32, VMCS_C32_SYSENTER_CS>,
    .SetSysenterCs = VmcsSet<Group32, VMCS_C32_SYSENTER_CS>,
    .GetSysenterEsp = VmcsGet<GroupNatural, VMCS_CN_SYSENTER_ESP>,
    .SetSysenterEsp = VmcsSet<GroupNatural, VMCS_CN_SYSENTER_ESP>,
    .GetSysenterEip = VmcsGet<GroupNatural, VMCS_CN_SYSENTER_EIP>,
    .SetSysenterEip = VmcsSet<GroupNatural, VMCS_CN_SYSENTER_EIP>,
    .GetKernelGSBase = VmcsGetKernelGSBase,
    .SetKernelGSBase = VmcsSetKernelGSBase,
    .GetDr0 = RegsGetProcessorDr<0>,
    .SetDr0 = RegsSetProcessorDr<0>,
    .GetDr1 = RegsGetProcessorDr<1>,
    .SetDr1 = RegsSetProcessorDr<1>,
    .GetDr2 = RegsGetProcessorDr<2>,
    .SetDr2 = RegsSetProcessorDr<2>,
    .GetDr3 = RegsGetProcessorDr<3>,
    .SetDr3 = RegsSetProcessorDr<3>,
    .GetDr6 = RegsGetProcessorDr<6>,
    .SetDr6 = RegsSetProcessorDr<6>,
    .GetDr7 = VmcsGet<GroupNatural, VMCS_CN_DR7>,
    .SetDr7 = VmcsSet<GroupNatural, VMCS_CN_DR7>,
    .GetCr0 = VmcsGetCr0,
    .SetCr0 = RegsCacheSetCr0,
    .GetCr2 = VmcsGetCr2,
    .SetCr2 = VmcsSetCr2,
    .GetCr3 = VmcsGetCr3,
    .SetCr3 = RegsCacheSetCr3,
    .GetCr4 = VmcsGetCr4,
    .SetCr4 = RegsCacheSetCr4,
};

// Makes no ownership check, so the caller must be on the processor where this VCPU's VMCS is
// current; the MSR and CR2 writes also land on the executing processor.
void RegsCacheFlushVmcs(u32 vcpu)
{
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    FlushGroup<Group16>(c);
    FlushGroup<Group32>(c);
    FlushGroup<GroupNatural>(c);

    if (c.Msr.uDirty)
        HwWriteMsr(MSR_KERNEL_GS_BASE, c.uKernelGsBase);
    c.Msr.uDirty = 0;
    c.Msr.uStale = REGS_CACHE_MSR_ALL;

    // Bits follow RegsCacheCrBit, not the register numbers: 0x5 means CR0 and CR3, and CR2 and CR4
    // are skipped.
    u32 dirty = c.Cr.uDirty;
    if (dirty & (1u << REGS_CACHE_CR0))
        VtxSetGuestCr0(vcpu, c.aCr[REGS_CACHE_CR0]);
    if (dirty & (1u << REGS_CACHE_CR2))
        HwWriteCr(2, c.aCr[REGS_CACHE_CR2]);
    if (dirty & (1u << REGS_CACHE_CR3))
        VtxSetGuestCr3(vcpu, c.aCr[REGS_CACHE_CR3]);
    if (dirty & (1u << REGS_CACHE_CR4))
        VtxSetGuestCr4(vcpu, c.aCr[REGS_CACHE_CR4]);
    // The masks change only after the last setter, so cached control registers stay readable while
    // the setters run.
    c.Cr.uDirty = 0;
    c.Cr.uStale = REGS_CACHE_CR_ALL;
}

void RegsCacheLoadAllVmcs(u32 vcpu)
{
    CheckOwnVcpu(vcpu);
    if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX))
        MON_ABORT("VMX is not enabled");
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    LoadGroup<Group16>(c);
    LoadGroup<Group32>(c);
    LoadGroup<GroupNatural>(c);

    // A value that was set but not yet written is newer than the MSR and must survive, so only a
    // stale entry is read.
    if (c.Msr.uStale)
        c.uKernelGsBase = HwReadMsr(MSR_KERNEL_GS_BASE);
    c.Msr.uStale = 0;
    c.Msr.uDirty = REGS_CACHE_MSR_ALL;

    // Called for their side effect: each fills its entry if stale and clears that stale bit, which
    // is why only the dirty mask remains to be set below.
    VmcsGetCr0(vcpu);
    VmcsGetCr2(vcpu);
    VmcsGetCr3(vcpu);
    VmcsGetCr4(vcpu);
    c.Cr.uDirty = REGS_CACHE_CR_ALL;
}

// Writes just CR0, CR3 and CR4 through the AMD-V setters, which receive guest-visible values as
// their VT-x counterparts do.
void RegsCacheFlushVmcb(u32 vcpu)
{
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    u32 dirty = c.Cr.uDirty;
    if (dirty & (1u << REGS_CACHE_CR0))
        SvmSetGuestCr0(vcpu, c.aCr[REGS_CACHE_CR0]);
    if (dirty & (1u << REGS_CACHE_CR3))
        SvmSetGuestCr3(vcpu, c.aCr[REGS_CACHE_CR3]);
    if (dirty & (1u << REGS_CACHE_CR4))
        SvmSetGuestCr4(vcpu, c.aCr[REGS_CACHE_CR4]);
    c.Cr.uDirty = 0;
    c.Cr.uStale = REGS_CACHE_CR_ALL;
}

// Neither VMCB operation checks the VCPU: the VMCB is memory.
void RegsCacheLoadAllVmcb(u32 vcpu)
{
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    constexpr u32 cr0 = 1u << REGS_CACHE_CR0, cr3 = 1u << REGS_CACHE_CR3, cr4 = 1u << REGS_CACHE_CR4;
    // Each read is conditional so that a control register set since the last flush keeps its newer
    // value.
    if (c.Cr.uStale & cr0)
        c.aCr[REGS_CACHE_CR0] = SvmGetGuestCr0(vcpu);
    if (c.Cr.uStale & cr3)
        c.aCr[REGS_CACHE_CR3] = SvmGetGuestCr3(vcpu);
    if (c.Cr.uStale & cr4)
        c.aCr[REGS_CACHE_CR4] = SvmGetGuestCr4(vcpu);
    c.Cr.uStale = 0;
    c.Cr.uDirty = REGS_CACHE_CR_ALL;
}

} // namespace Mon
