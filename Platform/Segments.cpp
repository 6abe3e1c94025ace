// The simulated processor's descriptor model: segment register and LDTR
// loads with the checks a processor makes at CPL 0 in 64-bit mode.
#include "Cpu.h"
#include "Mmu.h"

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateShare.h"
#include "Hw.h"
#include "TaskRegister.h"
#include "Traps.h"

namespace Plat {

namespace {

constexpr u32 EXC_UD = Mon::VEC_UD;
constexpr u32 EXC_NP = Mon::VEC_NP;
constexpr u32 EXC_SS = Mon::VEC_SS;
constexpr u32 EXC_GP = Mon::VEC_GP;

// Access byte bits.
constexpr u8 ACC_ACCESSED = 0x01;
constexpr u8 ACC_RW = 0x02;         // readable code, writable data
constexpr u8 ACC_CONFORMING = 0x04;
constexpr u8 ACC_CODE = 0x08;
constexpr u8 ACC_S = 0x10;          // code or data, not system
constexpr u8 ACC_PRESENT = 0x80;
constexpr u8 ACC_TYPE_LDT = 0x02;

u8 Access(u64 d) { return static_cast<u8>(d >> 40); }
u32 Dpl(u64 d) { return (Access(d) >> 5) & 3; }
u64 Base32(u64 d) { return ((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24); }

// With the granularity bit (55) set, the limit counts 4-KB units and the low 12 bits read as ones:
// a raw 0xFFFFF becomes 0xFFFFFFFF.
u32 LimitInBytes(u64 d)
{
    u32 limit = static_cast<u32>((d & 0xFFFF) | ((d >> 32) & 0xF0000));
    return (d & (1ull << 55)) ? (limit << 12) | 0xFFF : limit;
}

// The access byte stays in bits 0-7 and the descriptor's flags go to bits 12-15, with the limit
// bits between them dropped: 0x00CF92000000FFFF gives 0xC092.
u16 Attributes(u64 d) { return static_cast<u16>(Access(d) | (((d >> 52) & 0xF) << 12)); }

SegLoadResult Fault(u32 vector, u32 errorCode)
{
    SegLoadResult r{};
    r.fault = true;
    r.vector = vector;
    r.errorCode = errorCode;
    return r;
}

// A null descriptor tells HwLoadSeg that there is no table entry whose accessed bit needs setting.
SegLoadResult Loaded(u16 sel, u64 base, u32 limit, u16 attributes, u64* descriptor)
{
    SegLoadResult r{};
    r.state = {sel, base, limit, attributes, true};
    r.descriptor = descriptor;
    return r;
}

// A null selector leaves the register unusable; its base is cleared, as
// Intel processors do for FS and GS too.
SegLoadResult LoadedNull(u16 sel)
{
    SegLoadResult r{};
    r.state = {sel, 0, 0, 0, false};
    return r;
}

// The descriptor a selector names, or null when it lies outside its table
// (or names the LDT while none is loaded).
u64* FindDescriptor(const SimCpu& cpu, u16 sel, u32 bytes = 8)
{
    u64 base, limit;
    if (sel & 4) {
        if (!cpu.ldtr.usable)
            return nullptr;
        base = cpu.ldtr.base;
        limit = cpu.ldtr.limit;
    } else {
        base = cpu.gdtr.base;
        limit = cpu.gdtr.limit;
    }
    u64 offset = sel & ~7u;
    // The limit is inclusive and the whole descriptor must fit: with limit 0x2F, selector 0x28
    // passes for 8 bytes (last byte 0x2F) but not for 16 (0x37).
    if (offset + bytes - 1 > limit)
        return nullptr;
    return reinterpret_cast<u64*>(base + offset);
}

bool PerVcpuSlotEmpty(const SimCpu& cpu)
{
    const u64* d = FindDescriptor(cpu, Mon::MON_PER_VCPU_SELECTOR);
    return d == nullptr || *d == 0;
}

SegLoadResult CheckStackLoad(const SimCpu& cpu, u16 sel)
{
    u32 rpl = sel & 3;
    // In 64-bit mode CPL 0 may run with a null SS, but only with RPL 0; selectors 1 to 3 fault
    // with error code 0.
    if ((sel & ~3u) == 0)
        return rpl == 0 ? LoadedNull(sel) : Fault(EXC_GP, 0);
    // The error code is the selector without its RPL; the table bit stays in.
    u32 error = sel & 0xFFFC;
    u64* p = FindDescriptor(cpu, sel);
    if (p == nullptr)
        return Fault(EXC_GP, error);
    u64 d = *p;
    u8 acc = Access(d);
    // Type and privilege come before the present bit, so an absent descriptor of the wrong type
    // reports #GP. Only a proper stack segment that is absent gets #SS, where the data registers
    // get #NP.
    if (!(acc & ACC_S) || (acc & ACC_CODE) || !(acc & ACC_RW) || rpl != 0 || Dpl(d) != 0)
        return Fault(EXC_GP, error);
    if (!(acc & ACC_PRESENT))
        return Fault(EXC_SS, error);
    return Loaded(sel, Base32(d), LimitInBytes(d), Attributes(d) | ACC_ACCESSED, p);
}

SegLoadResult CheckDataLoad(const SimCpu& cpu, u32 reg, u16 sel)
{
    if ((sel & ~3u) == 0)
        return LoadedNull(sel);
    // The per-VCPU selector loads into GS even when its GDT slot is zero or beyond the limit: GS
    // then becomes a flat writable data segment based at the GS base MSR. This must come before
    // the lookup below, which would fault.
    if (reg == Mon::HW_GS && sel == Mon::MON_PER_VCPU_SELECTOR && PerVcpuSlotEmpty(cpu))
        return Loaded(sel, cpu.gsBaseMsr, 0xFFFFFFFF, 0xC093, nullptr);
    u32 error = sel & 0xFFFC;
    u64* p = FindDescriptor(cpu, sel);
    if (p == nullptr)
        return Fault(EXC_GP, error);
    u64 d = *p;
    u8 acc = Access(d);
    // Execute-only code cannot be read through a data register, so it is refused along with system
    // descriptors.
    if (!(acc & ACC_S) || ((acc & ACC_CODE) && !(acc & ACC_RW)))
        return Fault(EXC_GP, error);
    bool conformingCode = (acc & ACC_CODE) && (acc & ACC_CONFORMING);
    if (!conformingCode && (sel & 3) > Dpl(d))    // CPL 0 never exceeds a DPL
        return Fault(EXC_GP, error);
    if (!(acc & ACC_PRESENT))
        return Fault(EXC_NP, error);
    return Loaded(sel, Base32(d), LimitInBytes(d), Attributes(d) | ACC_ACCESSED, p);
}

constexpr u8 ACC_TYPE_TSS64_AVAILABLE = 0x09;
constexpr u64 DESCR_L = 1ull << 53;
constexpr u64 DESCR_DB = 1ull << 54;

// The 64-bit code segment a far transfer to CPL 0 would load.
bool IsCode64(const SimCpu& cpu, u16 sel)
{
    const u64* p = (sel & 4) ? nullptr : FindDescriptor(cpu, sel);
    if (p == nullptr || (sel & 3) != 0)
        return false;
    u64 d = *p;
    u8 acc = Access(d);
    // L set with D clear is what marks 64-bit code; both bits set is refused.
    return (acc & (ACC_S | ACC_CODE | ACC_PRESENT)) == (ACC_S | ACC_CODE | ACC_PRESENT) && Dpl(d) == 0 &&
           (d & (DESCR_L | DESCR_DB)) == DESCR_L;
}

// What LTR accepts: an available 64-bit TSS in the GDT.
bool IsAvailableTss64(const SimCpu& cpu, u16 sel)
{
    const u64* p = (sel & 4) ? nullptr : FindDescriptor(cpu, sel, 16);
    if (p == nullptr || (sel & ~7u) == 0)
        return false;
    u8 acc = Access(p[0]);
    // A busy TSS has type 0xB rather than 9 and fails here, as does any code or data descriptor,
    // because the S bit is part of the compare.
    return (acc & (ACC_S | 0xF)) == ACC_TYPE_TSS64_AVAILABLE && (acc & ACC_PRESENT);
}

} // namespace

// Replaces the processor's tables, segments and control registers in one step. Everything that can
// be refused is checked first, so a false return leaves the processor as it was, and no exception
// is raised.
bool LoadSwitchContext(const SwitchContext& c)
{
    SimCpu& cpu = CurrentCpu();
    const SimCpu before = cpu;
    // The new tables must be in place before the checks, since FindDescriptor resolves selectors
    // through the current GDTR.
    cpu.gdtr = c.gdtr;
    cpu.idtr = c.idtr;
    SegLoadResult ldt = CheckLdtLoad(c.ldtr);
    SegLoadResult ss = CheckSegmentLoad(Mon::HW_SS, c.ss);
    SegLoadResult gs = CheckSegmentLoad(Mon::HW_GS, c.gs);
    if (ldt.fault || ss.fault || gs.fault || !IsCode64(cpu, c.cs) || !IsAvailableTss64(cpu, c.tr)) {
        cpu = before;
        return false;
    }
    cpu.ldtr = ldt.state;
    cpu.seg[Mon::HW_SS] = ss.state;
    cpu.seg[Mon::HW_GS] = gs.state;
    cpu.seg[Mon::HW_CS].selector = c.cs;
    cpu.tr = c.tr;
    // LTR's hidden state: the 64-bit TSS, busy.
    const u64* tss = FindDescriptor(cpu, c.tr, 16);
    // The high half of the 16-byte descriptor supplies base bits 32-63. Type 9 becomes 0xB in this
    // hidden copy only; the descriptor in the GDT is not written here.
    CurrentTrHidden() = {Base32(tss[0]) | (tss[1] << 32), LimitInBytes(tss[0]), static_cast<u16>(Attributes(tss[0]) | 0x2)};
    cpu.cr[0] = c.cr0;
    cpu.cr[4] = c.cr4;
    // A zero CR3 keeps the current address space.
    if (c.cr3) {
        cpu.cr[3] = c.cr3;
        MmuLoadCr3(c.cr3);
    }
    cpu.interruptsEnabled = false;
    InstallFaultHandler();
    // This follows the GS load because a descriptor holds only a 32-bit base; the full 64-bit one
    // comes from the MSR.
    WriteMsr(MSR_GS_BASE, c.gsBase);
    return true;
}

// Checks a load without changing the register or the table. The caller commits the returned state,
// which lets LoadSwitchContext test several registers before it changes any.
SegLoadResult CheckSegmentLoad(u32 reg, u16 sel)
{
    const SimCpu& cpu = CurrentCpu();
    switch (reg) {
    case Mon::HW_SS:
        return CheckStackLoad(cpu, sel);
    case Mon::HW_ES:
    case Mon::HW_DS:
    case Mon::HW_FS:
    case Mon::HW_GS:
        return CheckDataLoad(cpu, reg, sel);
    default:
        return Fault(EXC_UD, 0);      // CS changes only by far transfers
    }
}

SegLoadResult CheckLdtLoad(u16 sel)
{
    const SimCpu& cpu = CurrentCpu();
    // A null selector is a valid load that leaves no usable LDT, after which FindDescriptor finds
    // nothing for selectors that name it.
    if ((sel & ~3u) == 0)
        return LoadedNull(sel);
    u32 error = sel & 0xFFFC;
    // The LDT's own descriptor must be in the GDT.
    if (sel & 4)
        return Fault(EXC_GP, error);
    u64* p = FindDescriptor(cpu, sel, 16);     // 16-byte system descriptor
    if (p == nullptr)
        return Fault(EXC_GP, error);
    u64 d = p[0], high = p[1];
    u8 acc = Access(d);
    // The type field in the upper eight bytes must be zero, which catches two ordinary 8-byte
    // descriptors being read as one 16-byte one.
    if ((acc & (ACC_S | 0xF)) != ACC_TYPE_LDT || ((high >> 40) & 0x1F) != 0)
        return Fault(EXC_GP, error);
    if (!(acc & ACC_PRESENT))
        return Fault(EXC_NP, error);
    return Loaded(sel, Base32(d) | (high << 32), LimitInBytes(d), Attributes(d), nullptr);
}

} // namespace Plat

namespace Mon {

// Commits what CheckSegmentLoad allows. On a fault the register keeps its old contents, even if
// raising the exception returns.
void HwLoadSeg(HwSegReg reg, u16 sel)
{
    Plat::SegLoadResult r = Plat::CheckSegmentLoad(reg, sel);
    if (r.fault) {
        Plat::RaiseMonitorException(r.vector, r.errorCode);
        return;
    }
    // Byte 5 is the access byte. The atomic OR sets only its accessed bit, so a change another
    // processor makes to the same descriptor at that moment is not lost.
    if (r.descriptor)
        __atomic_fetch_or(reinterpret_cast<u8*>(r.descriptor) + 5, 1, __ATOMIC_SEQ_CST);
    Plat::CurrentCpu().seg[reg] = r.state;
}

void HwLoadLdt(u16 sel)
{
    Plat::SegLoadResult r = Plat::CheckLdtLoad(sel);
    if (r.fault) {
        Plat::RaiseMonitorException(r.vector, r.errorCode);
        return;
    }
    Plat::CurrentCpu().ldtr = r.state;
}

u16 HwStoreLdt() { return Plat::CurrentCpu().ldtr.selector; }

} // namespace Mon
