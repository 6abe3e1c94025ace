// Segment registers and the code's mode as the running code has them,
// rebuilt from the guest's tables where the library hides them.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// A code or data segment the guest loaded: the processor marks its
// descriptor accessed as it loads it (the library does not).
GuestSegment FromRaw(u16 selector, u64 raw)
{
    const GuestDescriptor d = GuestDescriptorDecode(raw);
    const u32 accessed = (d.accessRights & 0x10) ? 1 : 0;
    return {selector, d.base, d.limit, d.accessRights | accessed};
}

} // namespace

// The descriptor as the running code's load read it: through the library's
// own mappings first, which a change of the guest's tables (or a shadow
// entry the monitor dropped) leaves until the next load, as a processor
// keeps hidden state whatever becomes of the tables.
bool ReadDescriptorRaw(u16 selector, u64* raw)
{
    uc_engine* uc = t_Cpu->uc;
    uc_x86_mmr table{};
    Check(uc_reg_read(uc, (selector & 4) ? UC_X86_REG_LDTR : UC_X86_REG_GDTR, &table), "table register read");
    if ((selector | 7u) > table.limit)
        return false;
    return ReadRunning(table.base + (selector & ~7u), raw, 8);
}

// A segment register the guest loaded, rebuilt from the mode and its
// tables.
GuestSegment Rebuild(u32 index, u16 selector, u64 cr0, u64 rflags)
{
    GuestSegment s;
    s.selector = selector;
    if (!(cr0 & CR0_PE) || (rflags & RFLAGS_VM)) {
        s.base = static_cast<u64>(selector) << 4;
        s.limit = 0xFFFF;
        s.accessRights = (rflags & RFLAGS_VM) ? 0xF3 : index == GSEG_CS ? 0x9B : 0x93;
        return s;
    }
    u64 raw = 0;
    if ((selector & ~3u) == 0 || !ReadDescriptorRaw(selector, &raw)) {
        s.accessRights = GUEST_AR_UNUSABLE;
        return s;
    }
    return FromRaw(selector, raw);
}

// TR as a processor holds it: LTR and task switches leave the TSS busy,
// while the library keeps the descriptor's type from before it set the
// busy bit.
u32 BusyTss(u32 accessRights)
{
    return DescriptorIsTss(accessRights) ? accessRights | DESC_TSS_BUSY : accessRights;
}

// The guest's selector of a segment register as the library holds it.
u16 GuestSelector(u32 index, u16 held)
{
    const Instance& c = *t_Cpu;
    return c.alias[index] && held == c.alias[index] ? c.held.seg[index].selector : held;
}

// A segment register as the running code has it: the running code may
// have loaded another since the state was loaded.
GuestSegment CurrentSegment(u32 index)
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const u16 sel = GuestSelector(index, static_cast<u16>(RegRead(uc, kSegRegs[index])));
    if (sel == c.held.seg[index].selector)
        return c.held.seg[index];
    return Rebuild(index, sel, RegRead(uc, UC_X86_REG_CR0), RegRead(uc, UC_X86_REG_EFLAGS));
}

u64 CurrentBase(u32 index) { return CurrentSegment(index).base; }

Mode CurrentMode()
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const u64 cr0 = RegRead(uc, UC_X86_REG_CR0), rflags = RegRead(uc, UC_X86_REG_EFLAGS);
    const u16 cs = GuestSelector(GSEG_CS, static_cast<u16>(RegRead(uc, UC_X86_REG_CS)));
    GuestSegment seg = cs == c.held.seg[GSEG_CS].selector ? c.held.seg[GSEG_CS] : Rebuild(GSEG_CS, cs, cr0, rflags);
    const bool lma = (c.held.efer & EFER_LMA) != 0;
    if (lma && (seg.accessRights & AR_L))
        return {ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64, 0};
    if ((cr0 & CR0_PE) && !(rflags & RFLAGS_VM) && (seg.accessRights & AR_DB))
        return {lma ? ZYDIS_MACHINE_MODE_LONG_COMPAT_32 : ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32, seg.base};
    return {lma ? ZYDIS_MACHINE_MODE_LONG_COMPAT_16 : ZYDIS_MACHINE_MODE_LEGACY_16, ZYDIS_STACK_WIDTH_16, seg.base};
}

// Whether the running code's CS refuses a data access through it: in
// protected mode (not virtual-8086 mode, not 64-bit code) every write, and
// a read of an execute-only segment.
bool CodeSegmentRefuses(bool write)
{
    Instance& c = *t_Cpu;
    if (!(RegRead(c.uc, UC_X86_REG_CR0) & CR0_PE) || (RegRead(c.uc, UC_X86_REG_EFLAGS) & RFLAGS_VM))
        return false;
    const GuestSegment cs = CurrentSegment(GSEG_CS);
    if ((c.held.efer & EFER_LMA) && (cs.accessRights & AR_L))
        return false;
    return write || !(cs.accessRights & AR_CODE_READABLE);
}

u32 CurrentCpl()
{
    Instance& c = *t_Cpu;
    if (!(c.held.cr0 & CR0_PE))
        return 0;
    if (RegRead(c.uc, UC_X86_REG_EFLAGS) & RFLAGS_VM)
        return 3;
    return static_cast<u32>(RegRead(c.uc, UC_X86_REG_CS) & 3);
}

} // namespace Plat::Uc
