// The VM-entry checks of a failed entry: the current VMCS is tested
// against the processor's lists of entry checks (controls, host state,
// guest state, the PAE shadow root's PDPTEs) and every broken rule is
// logged with its identifier. Diagnosis only: nothing is changed, and the
// caller aborts afterwards.
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorMisc.h"
#include "Core/Paging/PagingDump.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Std/Runtime.h"
#include "Vanderpool/VmxAccess.h"
#include "Hw.h"

// Re-runs the processor's VM-entry rules in software over the current VMCS, in four passes:
// controls (group 311), host state (312), guest state (313) and PAE PDPTEs (314). The passes
// return no result and do not stop at a broken rule, so one failed entry can log several
// identifiers. Many numbers are computed as a base plus a loop index, which makes the order of the
// tables part of the log's meaning. Limits come from the capability MSRs of the processor running
// the checks, so they must run where the entry failed, with that VMCS still current.
#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

namespace {

constexpr u64 PAGE_OFFSET_MASK = 0xFFF;
constexpr u32 VTPR_OFFSET = 0x80;
constexpr u64 CR4_PAE_BIT = 1ull << 5;
constexpr u64 CR0_PE_BIT = 1ull << 0;
constexpr u64 CR0_PG_BIT = 1ull << 31;
constexpr u64 RFLAGS_IF_BIT = 1ull << 9;
constexpr u64 RFLAGS_VM_BIT = 1ull << 17;
constexpr u32 ENTRY_SMM = 1u << 10;
constexpr u32 ENTRY_DEACTIVATE_DUAL_MONITOR = 1u << 11;
// Vectors that push an error code: 8, 10 to 14 and 17, one bit for each.
constexpr u32 ERROR_CODE_VECTORS = (1u << 8) | (0x1Fu << 10) | (1u << 17);

// Access-rights fields.
constexpr u32 AR_TYPE = 0xF, AR_S = 0x10, AR_P = 0x80, AR_L = 0x2000, AR_DB = 0x4000, AR_G = 0x8000;
// The upper mask starts at bit 17 because bit 16 is the unusable flag, which is not reserved.
constexpr u32 AR_RESERVED_8_11 = 0xF00, AR_RESERVED_17_23 = 0xFE0000;

// These values are the processor's segment numbers and index seg[] in VtxCheckGuestState. Loops
// through kSegOrder use another order, in which k = 0 is CS and k = 1 to 3 are SS, DS and ES.
enum : u32 { ES = 0, CS = 1, SS = 2, DS = 3, FS = 4, GS = 5 };
// The checks' order of the segment registers, and their VMCS index.
constexpr u32 kSegOrder[6] = {CS, SS, DS, ES, FS, GS};

u64 Field(u32 encoding) { return VmcsRead(encoding); }

// The width test comes first because shifting a 64-bit value by 64 is undefined. With width 36,
// 0xFFFFFFFFF passes and 0x1000000000 fails.
bool Within(u64 address, u32 width) { return width >= 64 || (address >> width) == 0; }

void Fail(const char* id) { OutputToLog(0, "%s", id); }


// A rule without values, by group and number.
void FailN(u32 group, u32 number) { OutputToLog(0, "PANIC@56.%u.%03u", group, number); }

// With IA32_VMX_BASIC bit 55 set the processor checks the pin, primary,
// exit and entry controls against the "true" capability MSRs (0x48D to
// 0x490, each 0xC above its plain one), which may let default-1 bits be 0.
u64 ControlCapability(u32 msr)
{
    constexpr u64 BASIC_TRUE_CONTROLS = 1ull << 55;
    constexpr u32 TRUE_MSR_DISTANCE = 0xC;
    return HwReadMsr((HwReadMsr(MSR_IA32_VMX_BASIC) & BASIC_TRUE_CONTROLS) ? msr + TRUE_MSR_DISTANCE : msr);
}

bool Allowed(u32 controls, u64 capability)
{
    // The low half of a capability holds the bits that must be 1, the high half those that may be
    // 1. With low 0x16 and high 0x7F, controls 0x16 pass, 0x06 fails for missing bit 4, and 0x96
    // fails for setting bit 7.
    return (controls & (u32)capability) == (u32)capability && (controls & ~(u32)(capability >> 32)) == 0;
}

// The three rules of an MSR area: 16-byte alignment, its address and its
// last byte within the physical-address width.
void CheckMsrArea(u32 addressField, u32 countField, u32 firstRule, u32 width)
{
    const u64 count = Field(countField);
    // With a count of zero the processor does not use the address, so whatever it holds is no
    // error.
    if (!count)
        return;
    const u64 address = Field(addressField);
    if (address & 0xF)
        FailN(311, firstRule);
    if (!Within(address, width))
        FailN(311, firstRule + 1);
    // An entry takes 16 bytes: two entries at 0x1000 end at 0x101F. An area may start within the
    // width and still run past it, hence the separate rule.
    if (!Within(address + 16 * count - 1, width))
        FailN(311, firstRule + 2);
}

void VtxCheckControls()
{
    const u32 width = GetPhysAddrWidth();
    const u32 pin = (u32)Field(VMCS_PIN_BASED_CONTROLS), proc = (u32)Field(VMCS_PROC_BASED_CONTROLS);
    // The secondary controls count as zero unless the primary word activates them, so stale bits
    // in the field trigger none of the later proc2 rules.
    const u32 proc2 = (proc & VMX_PROC_SECONDARY) ? (u32)Field(VMCS_PROC_BASED_CONTROLS2) : 0;
    u64 cap = ControlCapability(MSR_IA32_VMX_PINBASED_CTLS);
    if (!Allowed(pin, cap))
        OutputToLog(0, "PANIC@56.311.001(%zx,%zx)", (uptr)cap, (uptr)pin);
    cap = ControlCapability(MSR_IA32_VMX_PROCBASED_CTLS);
    if (!Allowed(proc, cap))
        OutputToLog(0, "PANIC@56.311.002(%zx,%zx)", (uptr)cap, (uptr)proc);
    if (proc & VMX_PROC_SECONDARY) {
        // Read directly, since the secondary controls have no "true" capability MSR.
        cap = HwReadMsr(MSR_IA32_VMX_PROCBASED_CTLS2);
        if (!Allowed(proc2, cap))
            OutputToLog(0, "PANIC@56.311.003(%zx,%zx)", (uptr)cap, (uptr)proc2);
    }
    if (Field(VMCS_CR3_TARGET_COUNT) > ((HwReadMsr(MSR_IA32_VMX_MISC) >> 16) & 0xFF))
        Fail("PANIC@56.311.004");
    if (proc & VMX_PROC_IO_BITMAPS) {
        const u64 a = Field(VMCS_IO_BITMAP_A), b = Field(VMCS_IO_BITMAP_B);
        if (a & PAGE_OFFSET_MASK)
            Fail("PANIC@56.311.005");
        if (b & PAGE_OFFSET_MASK)
            Fail("PANIC@56.311.006");
        if (!Within(a, width))
            Fail("PANIC@56.311.007");
        if (!Within(b, width))
            Fail("PANIC@56.311.008");
    }
    const u32 vcpu = GetCurrentVcpuNumber();
    const u8* virtualApic = (const u8*)g_MonBufPtrs.pShadowApic[vcpu];
    // Stays 0 if this VCPU has no shadow APIC page, so the TPR rules below then compare against
    // priority class 0.
    u32 vtpr = 0;
    if (virtualApic)
        memcpy(&vtpr, virtualApic + VTPR_OFFSET, sizeof vtpr);
    if (proc & VMX_PROC_TPR_SHADOW) {
        const u64 address = Field(VMCS_VIRTUAL_APIC_ADDR);
        if (address & PAGE_OFFSET_MASK)
            Fail("PANIC@56.311.012");
        // The logged mask is the highest valid address; the width test again avoids a shift by 64.
        if (!Within(address, width))
            OutputToLog(0, "PANIC@56.311.013(%llx,%llx,%zu)", address, width >= 64 ? ~0ull : (1ull << width) - 1,
                        (uptr)width);
        const u32 threshold = (u32)Field(VMCS_TPR_THRESHOLD);
        if ((proc2 & VMX_PROC2_APIC_ACCESS) && (vtpr & ~0xFFu))
            Fail("PANIC@56.311.015");
        if (threshold & ~0xFu)
            Fail("PANIC@56.311.016");
        // Without the APIC-access page the threshold may not exceed the TPR's priority class. A
        // TPR of 0x50 is class 5, so threshold 5 passes and 6 fails.
        if (!(proc2 & VMX_PROC2_APIC_ACCESS) && (threshold & 0xF) > ((vtpr >> 4) & 0xF))
            Fail("PANIC@56.311.017");
    }
    if (proc2 & VMX_PROC2_APIC_ACCESS) {
        const u64 address = Field(VMCS_APIC_ACCESS_ADDR);
        if (address & PAGE_OFFSET_MASK)
            Fail("PANIC@56.311.031");
        if (!Within(address, width))
            OutputToLog(0, "PANIC@56.311.032(%llx,%llx,%zu)", address, width >= 64 ? ~0ull : (1ull << width) - 1,
                        (uptr)width);
    }
    const u32 exit = (u32)Field(VMCS_EXIT_CONTROLS);
    cap = ControlCapability(MSR_IA32_VMX_EXIT_CTLS);
    if (!Allowed(exit, cap))
        OutputToLog(0, "PANIC@56.311.050(%zx,%zx)", (uptr)cap, (uptr)exit);
    CheckMsrArea(VMCS_EXIT_MSR_STORE_ADDR, VMCS_EXIT_MSR_STORE_COUNT, 51, width);
    CheckMsrArea(VMCS_EXIT_MSR_LOAD_ADDR, VMCS_EXIT_MSR_LOAD_COUNT, 56, width);

    const u32 entry = (u32)Field(VMCS_ENTRY_CONTROLS);
    if (!Allowed(entry, ControlCapability(MSR_IA32_VMX_ENTRY_CTLS)))
        Fail("PANIC@56.311.070");
    const u32 info = (u32)Field(VMCS_ENTRY_INT_INFO);
    // The rest of the field means something only with the valid bit set; otherwise nothing is
    // injected and the event rules are skipped.
    if (info & VMX_INT_INFO_VALID) {
        const u32 type = VmxIntInfoType(info), vector = info & VMX_INT_INFO_VECTOR;
        if (type == 1 || type == 7)
            Fail("PANIC@56.311.071");
        // NMIs are always vector 2, and hardware exceptions use vectors 0 to 31.
        if (type == VMX_INT_TYPE_NMI && vector != 2)
            Fail("PANIC@56.311.072");
        if (type == VMX_INT_TYPE_HARDWARE_EXCEPTION && vector > 31)
            Fail("PANIC@56.311.073");
        if (info & VMX_INT_INFO_ERROR_CODE) {
            if (type != VMX_INT_TYPE_HARDWARE_EXCEPTION)
                Fail("PANIC@56.311.074");
            else if (vector > 31 || !((ERROR_CODE_VECTORS >> vector) & 1))
                Fail("PANIC@56.311.075");
            if (Field(VMCS_ENTRY_EXCEPTION_ERROR) & 0xFFFF8000)
                Fail("PANIC@56.311.076");
        }
        // Bits 12 to 30 are reserved; bit 31 is the valid flag and bit 11 the error-code flag.
        if (info & 0x7FFFF000)
            Fail("PANIC@56.311.077");
        const u64 length = Field(VMCS_ENTRY_INSTRUCTION_LENGTH);
        // Types 4 to 6 are events raised by an instruction. The processor adds its length to RIP
        // to form the return address, so it must be a possible length, 1 to 15 bytes.
        if (type >= VMX_INT_TYPE_SOFTWARE_INTERRUPT && type <= 6 && (length == 0 || length > 15))
            Fail("PANIC@56.311.078");
    }
    CheckMsrArea(VMCS_ENTRY_MSR_LOAD_ADDR, VMCS_ENTRY_MSR_LOAD_COUNT, 80, width);
    if ((entry & ENTRY_DEACTIVATE_DUAL_MONITOR) && !(entry & ENTRY_SMM))
        Fail("PANIC@56.311.085");
}

void VtxCheckHostState()
{
    const u32 width = GetPhysAddrWidth();
    const u64 cr0 = Field(VMCS_HOST_CR0), cr4 = Field(VMCS_HOST_CR4);
    const u64 cr0Fixed0 = HwReadMsr(MSR_IA32_VMX_CR0_FIXED0), cr0Fixed1 = HwReadMsr(MSR_IA32_VMX_CR0_FIXED1);
    const u64 cr4Fixed0 = HwReadMsr(MSR_IA32_VMX_CR4_FIXED0), cr4Fixed1 = HwReadMsr(MSR_IA32_VMX_CR4_FIXED1);
    // A bit set in FIXED0 must be 1 in the register, and a bit clear in FIXED1 must be 0. The
    // guest checks use the same pair of tests.
    if ((cr0 & cr0Fixed0) != cr0Fixed0)
        Fail("PANIC@56.312.001");
    if (cr0 & ~cr0Fixed1)
        Fail("PANIC@56.312.002");
    if ((cr4 & cr4Fixed0) != cr4Fixed0)
        Fail("PANIC@56.312.003");
    if (cr4 & ~cr4Fixed1)
        Fail("PANIC@56.312.004");
    if (!Within(Field(VMCS_HOST_CR3), width))
        Fail("PANIC@56.312.005");
    const u64 sysenterEsp = Field(VMCS_HOST_SYSENTER_ESP), sysenterEip = Field(VMCS_HOST_SYSENTER_EIP);
    if (!CanonicalLinear(sysenterEsp))
        OutputToLog(0, "PANIC@56.312.006 (0x%llx)", sysenterEsp);
    if (!CanonicalLinear(sysenterEip))
        OutputToLog(0, "PANIC@56.312.007 (0x%llx)", sysenterEip);
    static constexpr u32 kSelectors[7] = {VMCS_HOST_CS_SEL, VMCS_HOST_SS_SEL, VMCS_HOST_DS_SEL, VMCS_HOST_ES_SEL,
                                      VMCS_HOST_FS_SEL, VMCS_HOST_GS_SEL, VMCS_HOST_TR_SEL};
    // Host selectors need privilege level 0 and the GDT, so their low three bits must be clear.
    // 0x10 passes; 0x2B in DS, index 2, logs rule 010.
    for (u32 i = 0; i < 7; i++)
        if (Field(kSelectors[i]) & 7)
            FailN(312, 8 + i);
    const u32 exit = (u32)Field(VMCS_EXIT_CONTROLS);
    const bool host64 = (exit & VMX_EXIT_HOST_64) != 0;
    if (!Field(VMCS_HOST_CS_SEL))
        Fail("PANIC@56.312.015");
    if (!Field(VMCS_HOST_TR_SEL))
        Fail("PANIC@56.312.016");
    // A null SS is legal for a 64-bit host, whereas CS and TR may be null in neither mode.
    if (!Field(VMCS_HOST_SS_SEL) && !host64)
        Fail("PANIC@56.312.017");
    static constexpr u32 kBases[5] = {VMCS_HOST_FS_BASE, VMCS_HOST_GS_BASE, VMCS_HOST_GDTR_BASE, VMCS_HOST_IDTR_BASE,
                                  VMCS_HOST_TR_BASE};
    // Rules 018 to 022 follow the order of kBases, from FS to TR.
    for (u32 i = 0; i < 5; i++) {
        const u64 base = Field(kBases[i]);
        if (!CanonicalLinear(base))
            OutputToLog(0, "PANIC@56.312.%03u (0x%llx)", 18 + i, base);
    }
    const u64 rip = Field(VMCS_HOST_RIP);
    // A missing 64-bit host control is logged as a rule of its own. After that, a 32-bit host can
    // neither run an IA-32e guest nor have a RIP above 4 GB, while a 64-bit host needs CR4.PAE and
    // a canonical RIP.
    if (!host64) {
        Fail("PANIC@56.312.025");
        if (Field(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_IA32E_GUEST)
            Fail("PANIC@56.312.026");
        if (rip >> 32)
            Fail("PANIC@56.312.027");
    } else {
        if (!(cr4 & CR4_PAE_BIT))
            Fail("PANIC@56.312.028");
        if (!CanonicalLinear(rip))
            OutputToLog(0, "PANIC@56.312.029 (0x%llx)", rip);
    }
}

// One segment register as the VMCS holds it. The access rights keep the type in bits 0-3, S in bit
// 4, DPL in bits 5-6 and P in bit 7, so 0xF3 is a present, accessed, writable data segment with
// DPL 3. Selector 0x2B has RPL 3.
struct GuestSeg {
    u16 selector;
    u64 base;
    u32 limit;
    u32 ar;
    bool Usable() const { return !(ar & VMX_AR_UNUSABLE); }
    u32 Type() const { return ar & AR_TYPE; }
    u32 Dpl() const { return (ar >> 5) & 3; }
    u32 Rpl() const { return selector & 3; }
};

GuestSeg ReadSeg(u32 sel, u32 base, u32 limit, u32 ar)
{
    return {(u16)Field(sel), Field(base), (u32)Field(limit), (u32)Field(ar)};
}

// Limit against granularity: bits 0-11 all ones with G, bits 20-31 zero
// without it.
void CheckLimit(const GuestSeg& s, u32 ruleWithG, u32 ruleWithoutG)
{
    // The VMCS limit is in bytes, already scaled. With G set 0xFFFFFFFF passes and 0xFFFFF000
    // fails; without G 0x67 passes and 0x100000 fails.
    if ((s.ar & AR_G) && (s.limit & 0xFFF) != 0xFFF)
        FailN(313, ruleWithG);
    if (!(s.ar & AR_G) && (s.limit & 0xFFF00000))
        FailN(313, ruleWithoutG);
}

// Checks the guest area in the order control registers, segments, descriptor tables, RIP and
// RFLAGS, then activity and interruptibility. The segments are read once into seg[], tr and ldtr,
// and later rules reuse them for privilege and code size. A usable flag exempts most data segment
// rules, but CS and TR get no such exemption.
void VtxCheckGuestState()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u32 width = GetPhysAddrWidth();
    const u32 entry = (u32)Field(VMCS_ENTRY_CONTROLS);
    const u32 proc = (u32)Field(VMCS_PROC_BASED_CONTROLS);
    const u32 proc2 = (proc & VMX_PROC_SECONDARY) ? (u32)Field(VMCS_PROC_BASED_CONTROLS2) : 0;
    const bool ia32e = (entry & VMX_ENTRY_IA32E_GUEST) != 0;
    const u64 cr0 = Field(VMCS_GUEST_CR0), cr3 = Field(VMCS_GUEST_CR3), cr4 = Field(VMCS_GUEST_CR4);

    u64 cr0Fixed0 = HwReadMsr(MSR_IA32_VMX_CR0_FIXED0);
    // An unrestricted guest may run in real mode or without paging, so PE and PG are no longer
    // required even where FIXED0 demands them.
    if (proc2 & VMX_PROC2_UNRESTRICTED_GUEST)
        cr0Fixed0 &= ~(CR0_PE_BIT | CR0_PG_BIT);
    if ((cr0 & cr0Fixed0) != cr0Fixed0)
        Fail("PANIC@56.313.001");
    if (cr0 & ~HwReadMsr(MSR_IA32_VMX_CR0_FIXED1))
        Fail("PANIC@56.313.002");
    const u64 cr4Fixed0 = HwReadMsr(MSR_IA32_VMX_CR4_FIXED0);
    if ((cr4 & cr4Fixed0) != cr4Fixed0)
        Fail("PANIC@56.313.003");
    if (cr4 & ~HwReadMsr(MSR_IA32_VMX_CR4_FIXED1))
        Fail("PANIC@56.313.004");
    if (Field(VMCS_GUEST_DEBUGCTL) & 0x1FC3)
        Fail("PANIC@56.313.005");
    // The register table's value is logged beside the VMCS field so that the two can be compared.
    if (ia32e && !(cr4 & CR4_PAE_BIT))
        OutputToLog(0, "PANIC@56.313.006(%zx,%zx)", (uptr)r->GetCr4(vcpu), (uptr)cr4);
    if (!Within(cr3, width))
        OutputToLog(0, "PANIC@56.313.007(%zx,%zx)", (uptr)r->GetCr3(vcpu), (uptr)cr3);
    if (Field(VMCS_GUEST_DR7) >> 32)
        Fail("PANIC@56.313.008");
    const u64 sysenterEsp = Field(VMCS_GUEST_SYSENTER_ESP), sysenterEip = Field(VMCS_GUEST_SYSENTER_EIP);
    if (!CanonicalLinear(sysenterEsp))
        OutputToLog(0, "PANIC@56.313.009 (0x%llx)", sysenterEsp);
    if (!CanonicalLinear(sysenterEip))
        OutputToLog(0, "PANIC@56.313.010 (0x%llx)", sysenterEip);

    GuestSeg seg[6];
    for (u32 i = 0; i < 6; i++)
        seg[i] = ReadSeg(VmcsGuestSegSel(i), VmcsGuestSegBase(i), VmcsGuestSegLimit(i), VmcsGuestSegAr(i));
    const GuestSeg tr = ReadSeg(VMCS_GUEST_TR_SEL, VMCS_GUEST_TR_BASE, VMCS_GUEST_TR_LIMIT, VMCS_GUEST_TR_AR);
    const GuestSeg ldtr =
        ReadSeg(VMCS_GUEST_LDTR_SEL, VMCS_GUEST_LDTR_BASE, VMCS_GUEST_LDTR_LIMIT, VMCS_GUEST_LDTR_AR);
    const u64 rflags = Field(VMCS_GUEST_RFLAGS);
    const bool v86 = (rflags & RFLAGS_VM_BIT) != 0;

    // Bit 2 of a selector chooses the LDT, but the task register's descriptor must come from the
    // GDT.
    if (tr.selector & 4)
        Fail("PANIC@56.313.011");
    if (ldtr.selector & 4)
        Fail("PANIC@56.313.012");
    // In real and virtual-8086 mode the low selector bits are part of an address and not a
    // privilege level, so they are compared only in protected mode.
    if (!v86 && (cr0 & CR0_PE_BIT) && seg[SS].Rpl() != seg[CS].Rpl())
        OutputToLog(0, "PANIC@56.313.013(%zx,%zx)", (uptr)seg[SS].selector, (uptr)seg[CS].selector);
    if (v86)
        for (u32 k = 0; k < 6; k++) {
            const GuestSeg& s = seg[kSegOrder[k]];
            // Virtual-8086 segments start at selector times 16: selector 0xB800 needs base
            // 0xB8000.
            if (s.base != (u64)s.selector << 4)
                OutputToLog(0, "PANIC@56.313.%03u(%zx,%zx)", 14 + k, (uptr)((u64)s.selector << 4), (uptr)s.base);
        }
    // These four bases are full 64-bit values and must be canonical. The bases of CS, SS, DS and
    // ES must fit in 32 bits, as the next two checks require.
    const GuestSeg* canonical[4] = {&tr, &seg[FS], &seg[GS], &ldtr};
    for (u32 k = 0; k < 4; k++)
        if (!CanonicalLinear(canonical[k]->base))
            OutputToLog(0, "PANIC@56.313.%03u (0x%llx)", 20 + k, canonical[k]->base);
    if (seg[CS].base >> 32)
        Fail("PANIC@56.313.024");
    for (u32 k = 1; k < 4; k++) {
        const GuestSeg& s = seg[kSegOrder[k]];
        if (s.Usable() && (s.base >> 32))
            FailN(313, 24 + k);
    }
    // Virtual-8086 mode fixes limit and access rights exactly, so these two comparisons replace
    // the type and privilege rules of the protected-mode branch.
    if (v86) {
        for (u32 k = 0; k < 6; k++) {
            if (seg[kSegOrder[k]].limit != 0xFFFF)
                FailN(313, 28 + k);
            if (seg[kSegOrder[k]].ar != 0xF3)
                FailN(313, 34 + k);
        }
    } else if (cr0 & CR0_PE_BIT) {
        const GuestSeg& c = seg[CS];
        const u32 csType = c.Type();
        // Bit 3 marks code and bit 0 accessed, so these are the four accessed code types.
        if (csType != 9 && csType != 11 && csType != 13 && csType != 15)
            OutputToLog(0, "PANIC@56.313.040(%zx,%zx)", (uptr)c.ar, (uptr)csType);
        // Types 3 and 7 are the accessed, writable data segments, growing up and down.
        if (seg[SS].Usable() && seg[SS].Type() != 3 && seg[SS].Type() != 7)
            OutputToLog(0, "PANIC@56.313.041(%zx,%zx)", (uptr)seg[SS].ar, (uptr)seg[SS].Type());
        const u32 data[4] = {DS, ES, FS, GS};
        for (u32 k = 0; k < 4; k++) {
            const GuestSeg& s = seg[data[k]];
            if (!s.Usable())
                continue;
            // Each register owns two consecutive rules, 042/043 for DS up to 048/049 for GS. The
            // first wants the accessed bit, the second wants code segments to be readable: ES with
            // type 9, execute-only, logs 045, while type 11 passes.
            if (!(s.Type() & 1))
                OutputToLog(0, "PANIC@56.313.%03u(%zx,%zx)", 42 + 2 * k, (uptr)s.ar, (uptr)s.Type());
            if ((s.Type() & 8) && !(s.Type() & 2))
                OutputToLog(0, "PANIC@56.313.%03u(%zx,%zx)", 43 + 2 * k, (uptr)s.ar, (uptr)s.Type());
        }
        for (u32 k = 0; k < 6; k++) {
            const GuestSeg& s = seg[kSegOrder[k]];
            // CS is tested even when marked unusable; the other five are exempt then.
            if ((k == 0 || s.Usable()) && !(s.ar & AR_S))
                OutputToLog(0, "PANIC@56.313.%03u(%zx,%zx)", 50 + k, (uptr)s.ar, (uptr)s.ar);
        }
        // The privilege in force is SS.DPL. CS.RPL can stand in for it because rule 013 ties
        // CS.RPL to SS.RPL and rule 058 ties SS.RPL to SS.DPL; if either of those is logged too,
        // read 056 and 057 with care. Non-conforming code must match exactly, conforming code may
        // have a lower DPL.
        if (csType >= 8 && csType <= 11 && c.Dpl() != c.Rpl())
            Fail("PANIC@56.313.056");
        if (csType >= 12 && c.Dpl() > c.Rpl())
            Fail("PANIC@56.313.057");
        if (seg[SS].Dpl() != seg[SS].Rpl())
            Fail("PANIC@56.313.058");
        for (u32 k = 0; k < 4; k++) {
            const GuestSeg& s = seg[data[k]];
            // Types 12 to 15, conforming code, are exempt. For the rest selector 0x2B needs DPL 3,
            // as its RPL is 3.
            if (s.Usable() && s.Type() <= 11 && s.Dpl() < s.Rpl())
                FailN(313, 59 + k);
        }
        for (u32 k = 0; k < 6; k++) {
            const GuestSeg& s = seg[kSegOrder[k]];
            if (k != 0 && !s.Usable())
                continue;
            if (!(s.ar & AR_P))
                OutputToLog(0, "PANIC@56.313.%03u(%zx,%zx)", 63 + k, (uptr)s.ar, (uptr)s.ar);
            if (s.ar & AR_RESERVED_8_11)
                FailN(313, 69 + k);
        }
        // L selects 64-bit code and D/B 32-bit defaults; the combination is reserved in IA-32e
        // mode.
        if (ia32e && (c.ar & AR_L) && (c.ar & AR_DB))
            Fail("PANIC@56.313.075");
        for (u32 k = 0; k < 6; k++) {
            const GuestSeg& s = seg[kSegOrder[k]];
            if (k != 0 && !s.Usable())
                continue;
            // Two rule numbers per register: CS has 076/077, SS 078/079, and so on up to GS with
            // 086/087.
            CheckLimit(s, 76 + 2 * k, 77 + 2 * k);
            if (s.ar & AR_RESERVED_17_23)
                FailN(313, 88 + k);
        }
    }

    // Type 3 is a busy 16-bit TSS and 11 a busy 32-bit or 64-bit one. IA-32e mode has no 16-bit
    // TSS, so there only 11 is left.
    if (!ia32e && tr.Type() != 3 && tr.Type() != 11)
        OutputToLog(0, "PANIC@56.313.094(%zx,%zx)", (uptr)tr.ar, (uptr)tr.Type());
    if (ia32e && tr.Type() != 11)
        OutputToLog(0, "PANIC@56.313.095(%zx,%zx)", (uptr)tr.ar, (uptr)tr.Type());
    if (tr.ar & AR_S)
        OutputToLog(0, "PANIC@56.313.096(%zx,%zx)", (uptr)tr.ar, (uptr)tr.ar);
    if (!(tr.ar & AR_P))
        OutputToLog(0, "PANIC@56.313.097(%zx,%zx)", (uptr)tr.ar, (uptr)tr.ar);
    if (tr.ar & AR_RESERVED_8_11)
        OutputToLog(0, "PANIC@56.313.098(%zx,%zx)", (uptr)tr.ar, (uptr)tr.ar);
    CheckLimit(tr, 99, 100);
    // The processor needs a loaded task register, so TR being unusable is itself an error and the
    // TR rules above run regardless of it.
    if (!tr.Usable())
        OutputToLog(0, "PANIC@56.313.101(%zx,%zx)", (uptr)tr.ar, (uptr)tr.ar);
    if (tr.ar & AR_RESERVED_17_23)
        Fail("PANIC@56.313.102");
    // A guest may run without an LDT, so an unusable LDTR skips these rules. Type 2 is the LDT
    // descriptor.
    if (ldtr.Usable()) {
        if (ldtr.Type() != 2)
            Fail("PANIC@56.313.103");
        if (ldtr.ar & AR_S)
            Fail("PANIC@56.313.104");
        if (!(ldtr.ar & AR_P))
            Fail("PANIC@56.313.105");
        if (ldtr.ar & AR_RESERVED_8_11)
            Fail("PANIC@56.313.106");
        CheckLimit(ldtr, 107, 108);
        if (ldtr.ar & AR_RESERVED_17_23)
            Fail("PANIC@56.313.109");
    }
    const u64 gdtr = Field(VMCS_GUEST_GDTR_BASE), idtr = Field(VMCS_GUEST_IDTR_BASE);
    if (!CanonicalLinear(gdtr))
        OutputToLog(0, "PANIC@56.313.110 (0x%llx)", gdtr);
    if (!CanonicalLinear(idtr))
        OutputToLog(0, "PANIC@56.313.111 (0x%llx)", idtr);

    const u64 rip = Field(VMCS_GUEST_RIP);
    // 64-bit code needs both IA-32e mode and CS.L. Compatibility mode counts as 32-bit here, so
    // its RIP must stay below 4 GB.
    const bool code64 = ia32e && (seg[CS].ar & AR_L);
    if (!code64 && (rip >> 32))
        OutputToLog(0, "PANIC@56.313.114(%zx,%zx)", (uptr)ia32e, (uptr)seg[CS].ar);
    if (code64 && !CanonicalLinear(rip))
        OutputToLog(0, "PANIC@56.313.115 (0x%llx)", rip);
    if (!ia32e && (seg[CS].ar & AR_L))
        Fail("PANIC@56.313.345");
    if (rflags >> 32)
        Fail("PANIC@56.313.116");
    // The mask covers the reserved bits 3, 5, 15 and 22 to 31, which must be 0. Bit 1 is reserved
    // as well but must read 1, hence the separate test after it.
    if (rflags & 0xFFC08028)
        Fail("PANIC@56.313.117");
    if (!(rflags & 2))
        Fail("PANIC@56.313.118");
    if (ia32e && v86)
        Fail("PANIC@56.313.119");
    const u32 info = (u32)Field(VMCS_ENTRY_INT_INFO);
    const bool injecting = (info & VMX_INT_INFO_VALID) != 0;
    const u32 type = VmxIntInfoType(info), vector = info & VMX_INT_INFO_VECTOR;
    // An external interrupt cannot be delivered while IF is clear, so the injection must wait
    // until the guest sets it.
    if (injecting && type == VMX_INT_TYPE_EXTERNAL && !(rflags & RFLAGS_IF_BIT))
        OutputToLog(0, "PANIC@56.313.346(%zx,%zx)", (uptr)info, (uptr)rflags);

    // Activity 0 is active, 1 halted, 2 shutdown and 3 waiting for a startup IPI.
    const u32 activity = (u32)Field(VMCS_GUEST_ACTIVITY_STATE);
    const u32 blocking = (u32)Field(VMCS_GUEST_INTERRUPTIBILITY);
    const bool sti = blocking & VMX_BLOCKING_STI, movSs = blocking & VMX_BLOCKING_MOV_SS;
    if (activity > 3)
        Fail("PANIC@56.313.121");
    // HLT is a privileged instruction, so a halted guest must be at level 0.
    if (activity == 1 && seg[SS].Dpl() != 0)
        Fail("PANIC@56.313.122");
    // STI and MOV SS blocking covers just the next instruction, which an inactive guest is not
    // executing.
    if ((sti || movSs) && activity != 0)
        Fail("PANIC@56.313.123");
    if (injecting) {
        const bool hwException = type == VMX_INT_TYPE_HARDWARE_EXCEPTION;
        // A halted guest accepts only events that can wake it: external interrupts, NMIs, debug
        // exceptions (1) and machine checks (18). Shutdown narrows this to NMIs and machine
        // checks, and waiting for a startup IPI allows no injection.
        if (activity == 1 && !(type == VMX_INT_TYPE_EXTERNAL || type == VMX_INT_TYPE_NMI ||
                               (hwException && (vector == 1 || vector == 18))))
            Fail("PANIC@56.313.124");
        if (activity == 2 && !(type == VMX_INT_TYPE_NMI || (hwException && vector == 18)))
            Fail("PANIC@56.313.125");
        if (activity == 3)
            Fail("PANIC@56.313.126");
    }
    if (activity == 3 && (entry & ENTRY_SMM))
        Fail("PANIC@56.313.127");
    if (blocking & ~0xFu)
        Fail("PANIC@56.313.128");
    if (sti && movSs)
        Fail("PANIC@56.313.129");
    // STI blocking follows an STI that has just set IF, so a clear IF contradicts it.
    if (sti && !(rflags & RFLAGS_IF_BIT))
        Fail("PANIC@56.313.130");
    if (injecting && type == VMX_INT_TYPE_EXTERNAL && (sti || movSs))
        Fail("PANIC@56.313.131");
    if (injecting && type == VMX_INT_TYPE_NMI && movSs)
        Fail("PANIC@56.313.132");
    if ((entry & ENTRY_SMM) && !(blocking & 4))
        Fail("PANIC@56.313.134");
    if (injecting && type == VMX_INT_TYPE_NMI && sti)
        Fail("PANIC@56.313.135");
    // With virtual NMIs the NMI blocking bit describes the guest's own NMI state, so injecting
    // another one while it is set is inconsistent.
    if (injecting && type == VMX_INT_TYPE_NMI && (Field(VMCS_PIN_BASED_CONTROLS) & VMX_PIN_VIRTUAL_NMI) &&
        (blocking & VMX_BLOCKING_NMI))
        Fail("PANIC@56.313.136");
    if (cr0 & CR0_PG_BIT) {
        // A PAE root outside IA-32e mode is only 32-byte aligned, so bits 5 to 11 belong to its
        // address: CR3 0x5020 is valid there and is logged in the other paging modes.
        if ((ia32e || !(cr4 & CR4_PAE_BIT)) && (cr3 & 0xFE0))
            OutputToLog(0, "PANIC@56.313.137(%zx,%zx)", (uptr)r->GetCr3(vcpu), (uptr)cr3);
        if (cr3 & 7)
            OutputToLog(0, "PANIC@56.313.138(%zx,%zx)", (uptr)r->GetCr3(vcpu), (uptr)cr3);
    }
}

// A guest outside long mode without EPT runs on a PAE shadow root, whose
// four PDPTEs the entry loads.
void VtxCheckPdptes()
{
    if (Field(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_IA32E_GUEST)
        return;
    const u32 proc = (u32)Field(VMCS_PROC_BASED_CONTROLS);
    // With EPT the shadow root is not in use, so its entries have no bearing on the failure.
    if ((proc & VMX_PROC_SECONDARY) && (Field(VMCS_PROC_BASED_CONTROLS2) & VMX_PROC2_EPT))
        return;
    // A PAE root is 32-byte aligned within its page.
    const u64 root = VtxVcpuControls[GetCurrentVcpuNumber()].uShadowCr3;
    // The page is mapped by frame number and the offset is added afterwards: root 0x5068 maps page
    // 5 and reads the four entries from offset 0x60.
    const u64* pdpt = (const u64*)(uptr)(PagingMapTempPage(root >> 12) + (root & PAGE_OFFSET_MASK & ~0x1Full));
    // Reserved bits 1-2 and 5-8, and the bits 9-11 the monitor keeps clear.
    static constexpr u64 kBits[6] = {1ull << 2, 1ull << 1, 1ull << 5, 1ull << 6, 1ull << 7, 1ull << 8};
    for (u32 i = 0; i < 4; i++) {
        const u64 e = pdpt[i];
        for (u32 b = 0; b < 6; b++)
            if (e & kBits[b])
                FailN(314, 2 + b);
        if (e & 0xE00)
            Fail("PANIC@56.314.008");
    }
}

} // namespace

void VtxCheckVmcsConsistency()
{
    VtxCheckControls();
    VtxCheckHostState();
    VtxCheckGuestState();
    VtxCheckPdptes();
}

} // namespace Mon
