// The checks VMLAUNCH and VMRESUME make before the guest runs, in the
// processor's order: the VM-execution, VM-exit and VM-entry controls and
// the host-state area (a failure is VMfail), then the guest-state area (a
// failure is a VM exit with the entry-failure bit set).
#include <cstring>

#include "ArchBits.h"
#include "Cpu.h"
#include "Cpuid.h"
#include "Descriptors.h"
#include "PhysMem.h"
#include "Vanderpool/Vmcs.h"
#include "VmxInternal.h"

namespace Plat {

namespace {

using namespace Mon;

constexpr u64 RFLAGS_FIXED_ONE = 0x2;
// Reserved RFLAGS bits are the ones clear here: 3, 5, 15 and everything from 22 up. Bit 1 is
// defined but must also read as one, which RFLAGS_FIXED_ONE tests.
constexpr u64 RFLAGS_DEFINED = 0x3F7FD7;
// Indexes into VmxGuestState::seg, which runs ES, CS, SS, DS, FS, GS.
constexpr u32 SEG_CS = 1, SEG_SS = 2;

// Access rights.
constexpr u32 AR_RESERVED_LOW = 0xF00;
// Bits 17 to 31. Bit 16 is left out because it is the unusable flag, which Usable tests.
constexpr u32 AR_RESERVED_HIGH = 0xFFFE0000;
// Present, DPL 3, code/data segment, type 3 (read/write data, accessed).
constexpr u32 AR_V86 = 0xF3;
constexpr u32 TYPE_ACCESSED = 0x1;
constexpr u32 TYPE_READABLE = 0x2;
constexpr u32 TYPE_CODE = 0x8;
constexpr u32 TYPE_CONFORMING = 0x4;
constexpr u32 TYPE_DATA_RW_ACCESSED = 3;

// Controls the header has no name for.
constexpr u32 VMX_ENTRY_SMM = 1u << 10;
constexpr u32 VMX_ENTRY_DEACTIVATE_DUAL_MONITOR = 1u << 11;
constexpr u32 VMX_ENTRY_LOAD_EFER = 1u << 15;
constexpr u32 VMX_PROC2_APIC_REGISTER_VIRTUALIZATION = 1u << 8;
constexpr u32 VMX_PROC2_VIRTUAL_INTERRUPT_DELIVERY = 1u << 9;
constexpr u32 VMX_INT_TYPE_OTHER = 7;

// IA32_VMX_MISC: supported activity states, CR3-target values, and
// whether a software event may be injected with instruction length 0.
constexpr u64 MISC_ACTIVITY_SHIFT = 6;
constexpr u64 MISC_CR3_TARGETS_SHIFT = 16;
constexpr u64 MISC_ZERO_LENGTH_INJECTION = 1ull << 30;
// IA32_VMX_EPT_VPID_CAP: page-walk length 4, UC and WB memory types,
// accessed and dirty flags.
constexpr u64 EPT_CAP_WALK_4 = 1ull << 6;
constexpr u64 EPT_CAP_UC = 1ull << 8;
constexpr u64 EPT_CAP_WB = 1ull << 14;
constexpr u64 EPT_CAP_AD = 1ull << 21;
constexpr u64 EPTP_TYPE = 0x7;
constexpr u64 EPTP_WALK = 0x38;
// The field holds the walk length minus one, so 3 stands for four levels.
constexpr u64 EPTP_WALK_4 = 3ull << 3;
constexpr u64 EPTP_AD = 1ull << 6;
constexpr u64 EPTP_RESERVED_LOW = 0xF80;
constexpr u64 MEMORY_TYPE_UC = 0, MEMORY_TYPE_WB = 6;

// Guest state.
constexpr u32 ACTIVITY_ACTIVE = 0, ACTIVITY_HLT = 1, ACTIVITY_SHUTDOWN = 2, ACTIVITY_WAIT_SIPI = 3;
constexpr u32 BLOCKING_SMI = 0x4;
constexpr u32 INTERRUPTIBILITY_DEFINED = 0x1F;
constexpr u64 PENDING_DBG_BS = 1ull << 14;
constexpr u64 PENDING_DBG_DEFINED = 0x1500F;   // B0-B3, enabled breakpoint, BS, RTM
constexpr u64 DEBUGCTL_BTF = 0x2;
constexpr u64 DEBUGCTL_DEFINED = 0xFFC3;
constexpr u64 EFER_DEFINED = 0xD01;   // SCE, LME, LMA, NXE
constexpr u64 PDPTE_P = 0x1;
// Bits 1, 2 and 5 to 8.
constexpr u64 PDPTE_RESERVED_LOW = 0x1E6;
constexpr u32 VEC_DB = 1, VEC_NMI = 2, VEC_MC = 18;
// Hardware exceptions that push an error code.
constexpr u32 ERROR_CODE_VECTORS = (1u << 8) | (0x1Fu << 10) | (1u << 17);

// Exit qualifications of a failed entry.
constexpr u64 QUAL_PDPTE = 2;
// These values tell the host which check failed. A failure of the other guest-state checks reports
// 0.
constexpr u64 QUAL_LINK_POINTER = 4;

// Reads the current VMCS, so one must be current. PlatVmxEnter turns away VMCS_NONE before any
// check runs.
u64 Field(u32 encoding) { return CurrentVmcsField(encoding); }
u32 Field32(u32 encoding) { return static_cast<u32>(CurrentVmcsField(encoding)); }

// Tests a control field against its VMX capability MSR.
bool Fits(u32 value, u64 capability)
{
    // The low half lists the bits that must be one, the high half the bits that may be one. With
    // 0x0000007F00000016, the value 0x16 passes, 0x06 fails because bit 4 is missing, and 0x96
    // fails because bit 7 is not allowed.
    const u32 mustBeOne = static_cast<u32>(capability), mayBeOne = static_cast<u32>(capability >> 32);
    return (value & mustBeOne) == mustBeOne && (value & ~mayBeOne) == 0;
}

// The form of the CR0 and CR4 capabilities: a bit set in fixed0 must be one, and a bit clear in
// fixed1 must be zero.
bool FixedBitsHold(u64 value, u64 fixed0, u64 fixed1) { return (value & fixed0) == fixed0 && (value & ~fixed1) == 0; }

// A physical address the processor can reach: no bit beyond its width.
bool WithinWidth(u64 address) { return (address >> CpuidPhysAddrBits()) == 0; }
bool PageAddress(u64 address) { return (address & 0xFFF) == 0 && WithinWidth(address); }
// An MSR area of count 16-byte entries: aligned, and wholly within the width.
bool MsrArea(u32 countField, u32 addressField)
{
    // The count is widened to 64 bits, so count * 16 below cannot overflow.
    const u64 count = Field32(countField), address = Field(addressField);
    // An empty area needs no valid address. Otherwise the last byte is what must fit the width:
    // address 0x1000 with two entries ends at 0x101F.
    return count == 0 || ((address & 0xF) == 0 && WithinWidth(address + count * 16 - 1));
}

u32 Primary() { return Field32(VMCS_PROC_BASED_CONTROLS); }

// Checks an EPT pointer against what the processor reports. For example, low bits 0x1E are type 6
// (WB) with walk field 0x18 (four levels), and 0x5E adds the accessed and dirty flags, which need
// their own capability.
bool EptPointerValid(u64 eptp, u64 cap)
{
    const u64 type = eptp & EPTP_TYPE;
    if (!((type == MEMORY_TYPE_UC && (cap & EPT_CAP_UC)) || (type == MEMORY_TYPE_WB && (cap & EPT_CAP_WB))))
        return false;
    if ((eptp & EPTP_WALK) != EPTP_WALK_4 || !(cap & EPT_CAP_WALK_4))
        return false;
    if ((eptp & EPTP_AD) && !(cap & EPT_CAP_AD))
        return false;
    return (eptp & EPTP_RESERVED_LOW) == 0 && WithinWidth(eptp);
}

bool ExecutionControlsValid(const VmxProfile& p)
{
    // proc2 is 0 while the secondary controls are not activated, so every later test of it sees
    // those features as off, whatever the VMCS field holds.
    const u32 pin = Field32(VMCS_PIN_BASED_CONTROLS), proc = Primary(), proc2 = VmxSecondaryControls();
    // The TRUE capability, where the profile has one, replaces the older one, since it may let
    // more default-one bits be cleared.
    if (!Fits(pin, p.pinBased) || !Fits(proc, p.procBasedTrue ? p.procBasedTrue : p.procBased))
        return false;
    if ((proc & VMX_PROC_SECONDARY) && !Fits(proc2, p.procBased2))
        return false;
    // The capability holds the supported number of CR3-target values in nine bits, 16 to 24.
    if (Field32(VMCS_CR3_TARGET_COUNT) > ((p.misc >> MISC_CR3_TARGETS_SHIFT) & 0x1FF))
        return false;
    if ((proc & VMX_PROC_IO_BITMAPS) && (!PageAddress(Field(VMCS_IO_BITMAP_A)) || !PageAddress(Field(VMCS_IO_BITMAP_B))))
        return false;
    if ((proc & VMX_PROC_MSR_BITMAPS) && !PageAddress(Field(VMCS_MSR_BITMAP)))
        return false;
    if (proc & VMX_PROC_TPR_SHADOW) {
        const u64 page = Field(VMCS_VIRTUAL_APIC_ADDR);
        if (!PageAddress(page))
            return false;
        // With virtual-interrupt delivery the TPR threshold is not used, so it is not checked.
        if (!(proc2 & VMX_PROC2_VIRTUAL_INTERRUPT_DELIVERY)) {
            const u32 threshold = Field32(VMCS_TPR_THRESHOLD);
            if (threshold & ~0xFu)
                return false;
            // The threshold may not exceed the virtual TPR's priority class.
            if (!(proc2 & VMX_PROC2_APIC_ACCESS) && (page >> 12) < PhysMemTotalPages()) {
                // Offset 0x80 of the APIC page is the TPR, whose high four bits are the priority
                // class. A virtual TPR of 0x50 has class 5: threshold 5 passes, 6 fails. The bound
                // on the page number must come first, since the byte is read straight from
                // simulated memory.
                const u8 vtpr = static_cast<const u8*>(PhysMemPtr(page >> 12))[0x80];
                if (threshold > (vtpr >> 4))
                    return false;
            }
        }
    } else if (proc2 & (VMX_PROC2_X2APIC | VMX_PROC2_APIC_REGISTER_VIRTUALIZATION | VMX_PROC2_VIRTUAL_INTERRUPT_DELIVERY)) {
        // These three features work on the virtual-APIC page, which exists only with the TPR
        // shadow.
        return false;
    }
    // NMI controls build on each other: virtual NMIs need NMI exiting, and the NMI window in turn
    // needs virtual NMIs.
    if (!(pin & VMX_PIN_NMI) && (pin & VMX_PIN_VIRTUAL_NMI))
        return false;
    if (!(pin & VMX_PIN_VIRTUAL_NMI) && (proc & VMX_PROC_NMI_WINDOW))
        return false;
    if ((proc2 & VMX_PROC2_APIC_ACCESS) && !PageAddress(Field(VMCS_APIC_ACCESS_ADDR)))
        return false;
    // The guest's APIC is virtualized either as a memory page or as x2APIC MSRs, not both.
    if ((proc2 & VMX_PROC2_X2APIC) && (proc2 & VMX_PROC2_APIC_ACCESS))
        return false;
    if ((proc2 & VMX_PROC2_VIRTUAL_INTERRUPT_DELIVERY) && !(pin & VMX_PIN_EXTERNAL_INTERRUPT))
        return false;
    // VPID 0 tags the host's own translations, so a guest may not use it.
    if ((proc2 & VMX_PROC2_VPID) && (Field(VMCS_VPID) & 0xFFFF) == 0)
        return false;
    if ((proc2 & VMX_PROC2_EPT) && !EptPointerValid(Field(VMCS_EPT_POINTER), p.eptVpidCap))
        return false;
    // Unrestricted guest implies EPT: a guest with paging off still needs its physical addresses
    // translated.
    return !(proc2 & VMX_PROC2_UNRESTRICTED_GUEST) || (proc2 & VMX_PROC2_EPT);
}

bool ExitControlsValid(const VmxProfile& p)
{
    const u32 exit = Field32(VMCS_EXIT_CONTROLS);
    if (!Fits(exit, p.exit))
        return false;
    // The timer value can be saved on exit only if the timer runs at all.
    if (!(Field32(VMCS_PIN_BASED_CONTROLS) & VMX_PIN_PREEMPTION_TIMER) && (exit & VMX_EXIT_SAVE_PREEMPTION_TIMER))
        return false;
    return MsrArea(VMCS_EXIT_MSR_STORE_COUNT, VMCS_EXIT_MSR_STORE_ADDR) &&
           MsrArea(VMCS_EXIT_MSR_LOAD_COUNT, VMCS_EXIT_MSR_LOAD_ADDR);
}

// Tells whether an injected event must carry an error code. Vector 14 lies in the run 10 to 14 of
// ERROR_CODE_VECTORS and needs one; vector 6 does not.
bool ErrorCodeExpected(u32 type, u32 vector)
{
    const bool unrestricted = (VmxSecondaryControls() & VMX_PROC2_UNRESTRICTED_GUEST) != 0;
    // Only an unrestricted guest can have CR0.PE clear, and real mode pushes no error codes.
    const bool protectedMode = !unrestricted || (Field(VMCS_GUEST_CR0) & CR0_PE);
    // The bound on the vector keeps the shift below 32.
    return protectedMode && type == VMX_INT_TYPE_HARDWARE_EXCEPTION && vector < 32 && ((ERROR_CODE_VECTORS >> vector) & 1);
}

bool InjectionValid(const VmxProfile& p)
{
    // Without the valid bit nothing is injected, and the rest of the field is ignored.
    const u32 info = Field32(VMCS_ENTRY_INT_INFO);
    if (!(info & VMX_INT_INFO_VALID))
        return true;
    const u32 type = (info & VMX_INT_INFO_TYPE_MASK) >> VMX_INT_INFO_TYPE_SHIFT, vector = info & VMX_INT_INFO_VECTOR;
    // Type 1 is reserved. Type 7 injects a pending monitor trap flag exit, so the processor must
    // allow that control, which the high half of the capability shows.
    if (type == 1 || (type == VMX_INT_TYPE_OTHER && !((p.procBased >> 32) & VMX_PROC_MONITOR_TRAP)))
        return false;
    if ((type == VMX_INT_TYPE_NMI && vector != VEC_NMI) || (type == VMX_INT_TYPE_HARDWARE_EXCEPTION && vector > 31) ||
        (type == VMX_INT_TYPE_OTHER && vector != 0))
        return false;
    const bool hasError = (info & VMX_INT_INFO_ERROR_CODE) != 0;
    // Checked both ways: a missing error code fails just as a superfluous one does.
    if (hasError != ErrorCodeExpected(type, vector))
        return false;
    // Bits 12 to 30 are reserved, between the error-code flag and the valid bit.
    if (info & 0x7FFFF000)
        return false;
    if (hasError && (Field32(VMCS_ENTRY_EXCEPTION_ERROR) >> 16))
        return false;
    // Software events push the address of the next instruction, so the entry needs a length to add
    // to RIP. An instruction has at most 15 bytes, and 0 is accepted only where the processor
    // reports support for it.
    if (type == VMX_INT_TYPE_SOFTWARE_INTERRUPT || type == VMX_INT_TYPE_PRIV_SOFTWARE_EXCEPTION ||
        type == VMX_INT_TYPE_SOFTWARE_EXCEPTION) {
        const u32 length = Field32(VMCS_ENTRY_INSTRUCTION_LENGTH);
        if (length > 15 || (length == 0 && !(p.misc & MISC_ZERO_LENGTH_INJECTION)))
            return false;
    }
    return true;
}

bool EntryControlsValid(const VmxProfile& p)
{
    const u32 entry = Field32(VMCS_ENTRY_CONTROLS);
    if (!Fits(entry, p.entry))
        return false;
    if (!InjectionValid(p))
        return false;
    // Outside system-management mode.
    if (entry & (VMX_ENTRY_SMM | VMX_ENTRY_DEACTIVATE_DUAL_MONITOR))
        return false;
    return MsrArea(VMCS_ENTRY_MSR_LOAD_COUNT, VMCS_ENTRY_MSR_LOAD_ADDR);
}

bool HostStateValid(const VmxProfile& p)
{
    const u64 cr4 = Field(VMCS_HOST_CR4);
    if (!FixedBitsHold(Field(VMCS_HOST_CR0), p.cr0Fixed0, p.cr0Fixed1) || !FixedBitsHold(cr4, p.cr4Fixed0, p.cr4Fixed1))
        return false;
    if (!WithinWidth(Field(VMCS_HOST_CR3)))
        return false;
    for (u32 field : {VMCS_HOST_SYSENTER_ESP, VMCS_HOST_SYSENTER_EIP, VMCS_HOST_FS_BASE, VMCS_HOST_GS_BASE,
                      VMCS_HOST_GDTR_BASE, VMCS_HOST_IDTR_BASE, VMCS_HOST_TR_BASE})
        if (!Canonical(Field(field)))
            return false;
    // Selector field encodings are two apart. The mask rejects an RPL other than 0 and a selector
    // into the LDT.
    for (u32 field = VMCS_HOST_ES_SEL; field <= VMCS_HOST_TR_SEL; field += 2)
        if (Field(field) & 7)
            return false;
    // CS and TR may not be null. The other selectors may be, SS included, because the host runs in
    // 64-bit mode.
    if (Field(VMCS_HOST_CS_SEL) == 0 || Field(VMCS_HOST_TR_SEL) == 0)
        return false;
    // The processor runs in 64-bit mode: it returns there, with PAE.
    return (Field32(VMCS_EXIT_CONTROLS) & VMX_EXIT_HOST_64) && (cr4 & CR4_PAE) && Canonical(Field(VMCS_HOST_RIP));
}

u32 Type(const VmxSegment& s) { return s.accessRights & AR_TYPE; }
u32 Dpl(const VmxSegment& s) { return (s.accessRights >> AR_DPL_SHIFT) & 3; }
u32 Rpl(const VmxSegment& s) { return s.selector & 3; }
bool Usable(const VmxSegment& s) { return !(s.accessRights & VMX_AR_UNUSABLE); }

// Present, no reserved bit, and a granularity that fits the limit.
bool DescriptorBitsHold(const VmxSegment& s)
{
    const u32 ar = s.accessRights;
    if (!(ar & AR_P) || (ar & (AR_RESERVED_LOW | AR_RESERVED_HIGH)))
        return false;
    // With G set the limit counts 4 KB units, so its low 12 bits must all be ones; a limit above
    // 0xFFFFF can only be expressed with G. So 0x67 needs G clear, 0xFFFFFFFF needs it set, and
    // 0xFFFFF may have either.
    if ((s.limit & 0xFFF) != 0xFFF && (ar & AR_G))
        return false;
    return (s.limit >> 20) == 0 || (ar & AR_G);
}

bool Virtual8086SegmentsValid(const VmxGuestState& g)
{
    // In virtual-8086 mode the base follows from the selector: 0x1234 gives 0x12340. The selector
    // is widened before the shift to match the 64-bit base.
    for (const VmxSegment& s : g.seg)
        if (s.base != u64{s.selector} << 4 || s.limit != 0xFFFF || s.accessRights != AR_V86)
            return false;
    return true;
}

// Segment rules outside virtual-8086 mode. An unrestricted guest may be in real mode, where
// selectors are plain numbers, so the tests on RPL are dropped for it.
bool ProtectedSegmentsValid(const VmxGuestState& g, bool unrestricted)
{
    const VmxSegment &cs = g.seg[SEG_CS], &ss = g.seg[SEG_SS];
    const u32 csType = Type(cs);
    const bool codeCs = (csType & (TYPE_CODE | TYPE_ACCESSED)) == (TYPE_CODE | TYPE_ACCESSED);
    // CS must be accessed code. Only an unrestricted guest may have read/write data there, as real
    // mode leaves it.
    if (!Usable(cs) || !(cs.accessRights & AR_S) || !(codeCs || (unrestricted && csType == TYPE_DATA_RW_ACCESSED)))
        return false;
    // In IA-32e mode L and D/B together are a reserved combination.
    if (!DescriptorBitsHold(cs) || (g.ia32e && (cs.accessRights & AR_L) && (cs.accessRights & AR_DB)))
        return false;
    if (!unrestricted && Rpl(ss) != Rpl(cs))
        return false;
    // CS's DPL against SS's: SS's DPL is the CPL.
    if (csType == TYPE_DATA_RW_ACCESSED ? Dpl(cs) != 0
        : (csType & TYPE_CONFORMING)    ? Dpl(cs) > Dpl(ss)
                                        : Dpl(cs) != Dpl(ss))
        return false;
    if (!unrestricted && Dpl(ss) != Rpl(ss))
        return false;
    // Real mode runs at privilege level 0, so SS must have DPL 0. This holds even if SS is
    // unusable.
    if ((csType == TYPE_DATA_RW_ACCESSED || !(g.cr0 & CR0_PE)) && Dpl(ss) != 0)
        return false;
    // Types 3 and 7 are accessed, writable data, expanding up and down. An unusable SS skips these
    // tests.
    if (Usable(ss) && (!(ss.accessRights & AR_S) || (Type(ss) != 3 && Type(ss) != 7) || !DescriptorBitsHold(ss)))
        return false;
    // ES, DS, FS and GS. An unusable one holds a null selector's leftovers, so none of these tests
    // apply to it.
    for (u32 i : {0u, 3u, 4u, 5u}) {
        const VmxSegment& s = g.seg[i];
        if (!Usable(s))
            continue;
        const u32 type = Type(s);
        // A code segment loaded here must be readable, since data is read through it.
        if (!(s.accessRights & AR_S) || !(type & TYPE_ACCESSED) || ((type & TYPE_CODE) && !(type & TYPE_READABLE)))
            return false;
        // Types 12 to 15 are conforming code, which is exempt from the privilege test. DPL 0 with
        // RPL 3 fails for data and for nonconforming code.
        if (!unrestricted && type < 12 && Dpl(s) < Rpl(s))
            return false;
        if (!DescriptorBitsHold(s))
            return false;
    }
    return true;
}

bool SystemSegmentsValid(const VmxGuestState& g)
{
    const VmxSegment &tr = g.tr, &ldtr = g.ldtr;
    // Bit 2 of the selector would name the LDT, but a TSS descriptor lives in the GDT. Unlike
    // LDTR, TR may not be unusable.
    if ((tr.selector & 4) || !Canonical(tr.base) || !Usable(tr) || (tr.accessRights & AR_S))
        return false;
    // The type must be busy, as after LTR. In IA-32e mode the 32-bit busy type denotes the 64-bit
    // TSS, and a 16-bit TSS is not allowed.
    if (!(Type(tr) == DESC_TSS32_BUSY || (Type(tr) == DESC_TSS16_BUSY && !g.ia32e)) || !DescriptorBitsHold(tr))
        return false;
    if (!Usable(ldtr))
        return true;
    return !(ldtr.selector & 4) && Canonical(ldtr.base) && !(ldtr.accessRights & AR_S) && Type(ldtr) == DESC_LDT &&
           DescriptorBitsHold(ldtr);
}

bool SegmentBasesValid(const VmxGuestState& g)
{
    // FS and GS keep full 64-bit bases, so theirs must be canonical. The other bases are limited
    // to 32 bits, CS without regard to its unusable flag, the rest only when usable.
    if (!Canonical(g.seg[4].base) || !Canonical(g.seg[5].base) || (g.seg[SEG_CS].base >> 32))
        return false;
    for (u32 i : {0u, 2u, 3u})
        if (Usable(g.seg[i]) && (g.seg[i].base >> 32))
            return false;
    return true;
}

bool ControlRegistersValid(const VmxGuestState& g, const VmxProfile& p, bool unrestricted)
{
    // Unrestricted guest lifts the demand for PE and PG, allowing real mode and unpaged protected
    // mode. The next test still refuses paging without protection.
    const u64 cr0Fixed0 = unrestricted ? p.cr0Fixed0 & ~(CR0_PE | CR0_PG) : p.cr0Fixed0;
    if (!FixedBitsHold(g.cr0, cr0Fixed0, p.cr0Fixed1) || !FixedBitsHold(g.cr4, p.cr4Fixed0, p.cr4Fixed1))
        return false;
    if ((g.cr0 & CR0_PG) && !(g.cr0 & CR0_PE))
        return false;
    // IA-32e mode needs paging with PAE; outside it, process-context identifiers must be off.
    if (g.ia32e ? !(g.cr0 & CR0_PG) || !(g.cr4 & CR4_PAE) : (g.cr4 & CR4_PCIDE) != 0)
        return false;
    if (!WithinWidth(g.cr3))
        return false;
    // LoadGuestState takes DR7 from the VMCS under this same control, so both debug registers are
    // checked only when the entry loads them.
    if (Field32(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_LOAD_DEBUG) {
        const u64 debugctl = Field(VMCS_GUEST_DEBUGCTL);
        if ((debugctl & ~DEBUGCTL_DEFINED) || (g.dr7 >> 32))
            return false;
    }
    if (!Canonical(g.sysenterEsp) || !Canonical(g.sysenterEip))
        return false;
    if (Field32(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_LOAD_EFER) {
        const u64 efer = Field(VMCS_GUEST_EFER);
        // All ones or zero, so that masking it gives the value each EFER bit must have. LMA must
        // always match the entry control; LME must match only with paging on, since software may
        // set LME before it enables paging.
        const u64 ia32e = g.ia32e ? ~0ull : 0;
        if ((efer & ~EFER_DEFINED) || (efer & EFER_LMA) != (ia32e & EFER_LMA) ||
            ((g.cr0 & CR0_PG) && (efer & EFER_LME) != (ia32e & EFER_LME)))
            return false;
    }
    return true;
}

bool RipAndRflagsValid(const VmxGuestState& g)
{
    // A compatibility-mode segment in IA-32e mode has L clear, and its RIP must then fit in 32
    // bits.
    const bool code64 = g.ia32e && (g.seg[SEG_CS].accessRights & AR_L);
    if (code64 ? !Canonical(g.rip) : (g.rip >> 32) != 0)
        return false;
    if ((g.rflags & ~RFLAGS_DEFINED) || !(g.rflags & RFLAGS_FIXED_ONE))
        return false;
    if ((g.rflags & RFLAGS_VM) && (g.ia32e || !(g.cr0 & CR0_PE)))
        return false;
    const u32 info = Field32(VMCS_ENTRY_INT_INFO);
    const bool external = (info & VMX_INT_INFO_VALID) && ((info & VMX_INT_INFO_TYPE_MASK) >> VMX_INT_INFO_TYPE_SHIFT) == VMX_INT_TYPE_EXTERNAL;
    // An external interrupt can only be injected into a guest that has interrupts enabled.
    return !external || (g.rflags & RFLAGS_IF);
}

bool EventStateValid(const VmxGuestState& g, const VmxProfile& p)
{
    const u32 activity = g.activity, blocking = g.interruptibility;
    // Active is always supported and has no capability bit. The others start at bit 6: HLT (1) is
    // bit 6, shutdown (2) bit 7, wait-for-SIPI (3) bit 8. The range test comes first, so the shift
    // stays within these bits.
    if (activity > ACTIVITY_WAIT_SIPI ||
        (activity != ACTIVITY_ACTIVE && !((p.misc >> (MISC_ACTIVITY_SHIFT + activity - 1)) & 1)))
        return false;
    // HLT is privileged, so a halted guest must be at level 0.
    if (activity == ACTIVITY_HLT && Dpl(g.seg[SEG_SS]) != 0)
        return false;
    const u32 shadows = VMX_BLOCKING_STI | VMX_BLOCKING_MOV_SS;
    if (activity != ACTIVITY_ACTIVE && (blocking & shadows))
        return false;
    // An instruction leaves either an STI or a MOV-SS shadow, not both. Blocking by SMI belongs to
    // system-management mode, which this entry is outside of.
    if ((blocking & ~INTERRUPTIBILITY_DEFINED) || (blocking & shadows) == shadows || (blocking & BLOCKING_SMI))
        return false;
    // The STI shadow follows an instruction that has just set IF, so it cannot exist with IF
    // clear.
    if (!(g.rflags & RFLAGS_IF) && (blocking & VMX_BLOCKING_STI))
        return false;

    const u32 info = Field32(VMCS_ENTRY_INT_INFO);
    if (info & VMX_INT_INFO_VALID) {
        const u32 type = (info & VMX_INT_INFO_TYPE_MASK) >> VMX_INT_INFO_TYPE_SHIFT, vector = info & VMX_INT_INFO_VECTOR;
        if (type == VMX_INT_TYPE_EXTERNAL && (blocking & shadows))
            return false;
        if (type == VMX_INT_TYPE_NMI && (blocking & VMX_BLOCKING_MOV_SS))
            return false;
        // With virtual NMIs the blocking bit refers to the virtual NMI, so injecting one while it
        // is set would nest it.
        if (type == VMX_INT_TYPE_NMI && (Field32(VMCS_PIN_BASED_CONTROLS) & VMX_PIN_VIRTUAL_NMI) &&
            (blocking & VMX_BLOCKING_NMI))
            return false;
        // What a halted, shut-down or waiting processor can take.
        const bool hwException = type == VMX_INT_TYPE_HARDWARE_EXCEPTION;
        // HLT can be ended by an interrupt, an NMI, a pending monitor trap, a #DB or a machine
        // check.
        if (activity == ACTIVITY_HLT &&
            !(type == VMX_INT_TYPE_EXTERNAL || type == VMX_INT_TYPE_NMI || type == VMX_INT_TYPE_OTHER ||
              (hwException && (vector == VEC_DB || vector == VEC_MC))))
            return false;
        if (activity == ACTIVITY_SHUTDOWN && !(type == VMX_INT_TYPE_NMI || (hwException && vector == VEC_MC)))
            return false;
        if (activity == ACTIVITY_WAIT_SIPI)
            return false;
    }

    const u64 pending = Field(VMCS_GUEST_PENDING_DBG_EXCEPTIONS);
    if (pending & ~PENDING_DBG_DEFINED)
        return false;
    // Here a pending single step must be recorded exactly: BS is set if and only if TF is set and
    // BTF does not turn stepping into branch stepping. With TF set and BTF clear, a clear BS
    // fails; with TF clear, a set BS does.
    if ((blocking & shadows) || activity == ACTIVITY_HLT) {
        const bool btf = (Field32(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_LOAD_DEBUG) && (Field(VMCS_GUEST_DEBUGCTL) & DEBUGCTL_BTF);
        const bool stepping = (g.rflags & RFLAGS_TF) && !btf;
        if (((pending & PENDING_DBG_BS) != 0) != stepping)
            return false;
    }
    return true;
}

bool LinkPointerValid(const VmxProfile& p)
{
    const u64 link = Field(VMCS_GUEST_VMCS_LINK_PTR);
    // All ones means that no VMCS is linked.
    if (link == ~0ull)
        return true;
    if (!PageAddress(link) || (link >> 12) >= PhysMemTotalPages())
        return false;
    u32 revision;
    std::memcpy(&revision, PhysMemPtr(link >> 12), sizeof revision);
    // The first four bytes of the linked region must be the processor's revision identifier. That
    // has 31 bits, so a region with bit 31 set, the mark of a shadow VMCS, does not match.
    return revision == (static_cast<u32>(p.basic) & 0x7FFFFFFF);
}

// PAE paging outside IA-32e mode: the four PDPTEs, from the VMCS under EPT,
// else from the table CR3 names.
bool PdptesValid(const VmxGuestState& g)
{
    if (!(g.cr0 & CR0_PG) || !(g.cr4 & CR4_PAE) || g.ia32e)
        return true;
    u64 pdptes[4];
    if (VmxSecondaryControls() & VMX_PROC2_EPT) {
        for (u32 i = 0; i < 4; i++)
            pdptes[i] = Field(VMCS_GUEST_PDPTE0 + 2 * i);
    } else {
        // Outside IA-32e mode the table is 32-byte aligned and below 4 GB. Being aligned, its 32
        // bytes never cross a page, so one page check covers the copy: CR3 0x5FE8 gives 0x5FE0,
        // read up to 0x5FFF.
        const u64 table = g.cr3 & 0xFFFFFFE0;
        if ((table >> 12) >= PhysMemTotalPages())
            return false;
        std::memcpy(pdptes, static_cast<const u8*>(PhysMemPtr(table >> 12)) + (table & 0xFFF), sizeof pdptes);
    }
    // An entry that is not present may hold anything.
    for (u64 e : pdptes)
        if ((e & PDPTE_P) && ((e & PDPTE_RESERVED_LOW) || !WithinWidth(e)))
            return false;
    return true;
}

} // namespace

// The secondary controls in effect: 0 unless the primary controls activate them, so callers need
// not test that bit themselves.
u32 VmxSecondaryControls()
{
    return (Primary() & VMX_PROC_SECONDARY) ? Field32(VMCS_PROC_BASED_CONTROLS2) : 0;
}

// Returns 0 or the VM-instruction error, which PlatVmxEnter passes to VmxFail. It runs before the
// guest state is loaded, so a failure here returns to the caller instead of exiting to the host
// RIP.
u32 VmxCheckControlsAndHost()
{
    const VmxProfile& p = CurrentVmxProfile();
    if (!ExecutionControlsValid(p) || !ExitControlsValid(p) || !EntryControlsValid(p))
        return VMXERR_INVALID_CONTROL_FIELDS;
    if (!HostStateValid(p))
        return VMXERR_INVALID_HOST_STATE;
    return 0;
}

// g must be loaded from the current VMCS, because the checks combine it with fields read directly
// from there. On failure PlatVmxEnter exits with the entry-failure reason and this qualification,
// and leaves the guest state in the VMCS unsaved.
bool VmxCheckGuestState(const VmxGuestState& g, u64* qualification)
{
    const VmxProfile& p = CurrentVmxProfile();
    const bool unrestricted = (VmxSecondaryControls() & VMX_PROC2_UNRESTRICTED_GUEST) != 0;
    *qualification = 0;
    if (!ControlRegistersValid(g, p, unrestricted))
        return false;
    // Virtual-8086 segments have one fixed form, so RFLAGS.VM selects which set of segment rules
    // applies.
    const bool v86 = (g.rflags & RFLAGS_VM) != 0;
    if (!(v86 ? Virtual8086SegmentsValid(g) : ProtectedSegmentsValid(g, unrestricted)))
        return false;
    if (!SegmentBasesValid(g) || !SystemSegmentsValid(g))
        return false;
    if (!Canonical(g.gdtrBase) || !Canonical(g.idtrBase) || (g.gdtrLimit >> 16) || (g.idtrLimit >> 16))
        return false;
    if (!RipAndRflagsValid(g) || !EventStateValid(g, p))
        return false;
    if (!LinkPointerValid(p)) {
        *qualification = QUAL_LINK_POINTER;
        return false;
    }
    if (!PdptesValid(g)) {
        *qualification = QUAL_PDPTE;
        return false;
    }
    return true;
}

} // namespace Plat
