// The descriptor-table registers (LGDT, LIDT, LLDT, LTR and their stores)
// and the selector inspections (LAR, LSL, VERR, VERW, ARPL). The registers
// live in the register access table; the VCPU's copies of the GDTR and
// LDTR in its shared record follow every real change of table.
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/DescrTab/DescrTab.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

constexpr u64 DESCR_TSS_BUSY = 2ull << 40;

// The instruction's RIP: the decoder has already moved RIP past it.
u64 InstructionRip(u32 vcpu)
{
    const GuestRegCache& cache = MonState.Emulate.Cpu[vcpu].RegCache;
    return (cache.uFlags & REGCACHE_RIP) ? cache.uRip : g_pRegsVTable->GetRip(vcpu);
}

bool LongMode(u32 vcpu) { return (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) != 0; }

void SetZf(u32 vcpu, bool set) { SetGuestRflagsMasked(set ? RFLAGS_ZF : 0, RFLAGS_ZF, vcpu); }

// The pseudo-descriptor of LGDT, LIDT, SGDT and SIDT: 10 bytes in 64-bit
// code, whatever the operand-size prefix, else 6.
u32 PseudoDescriptorSize() { return GuestIn64BitCode(GetCurrentVcpuNumber()) ? 10 : 6; }

struct PseudoDescriptor {
    u16 uLimit;
    u64 uBase;
};

// Reads it for LGDT and LIDT. A base that is not canonical would reach the
// VMCS and fail the next entry; the processor refuses it with #GP(0).
PseudoDescriptor ReadPseudoDescriptor(const DcInstruction* instr)
{
    const DcOperand* op = &instr->aOperands[0];
    u8 bytes[10] = {};
    ReadSegMem(op->uSegment, op->uOffset, bytes, PseudoDescriptorSize());
    PseudoDescriptor p;
    memcpy(&p.uLimit, bytes, 2);
    memcpy(&p.uBase, bytes + 2, 8);
    if (instr->uOpSize == DC_SIZE_16 && PseudoDescriptorSize() == 6)
        p.uBase &= 0xFFFFFF;
    if (!CanonicalLinear(p.uBase))
        RaiseException(VEC_GP, 0);
    return p;
}

void WritePseudoDescriptor(const DcInstruction* instr, u64 limit, u64 base)
{
    const DcOperand* op = &instr->aOperands[0];
    u8 bytes[10];
    const u16 limit16 = (u16)limit;
    memcpy(bytes, &limit16, 2);
    memcpy(bytes + 2, &base, 8);
    WriteSegMem(op->uSegment, op->uOffset, bytes, PseudoDescriptorSize());
}

// SLDT and STR: a register receives the selector zero-extended to its
// operand size, memory the word alone.
void StoreSelector(const DcInstruction* instr, u16 selector)
{
    DcOperand dst = instr->aOperands[0];
    if (dst.uKind == DC_OPERAND_MEMORY)
        dst.uSize = 2;
    DcArgWrite(&dst, selector);
}

// The selector operand of LLDT, LTR, VERR and VERW (operand 0) or of LAR
// and LSL (operand 1): a register's low word or a word of memory.
u16 ReadSelector(const DcOperand* op)
{
    DcOperand src = *op;
    if (src.uSize > 2)
        src.uSize = 2;
    return (u16)DcArgRead(&src);
}

// --- selector inspection ---

enum class Inspect { Lar, Lsl, Verr, Verw };

// Whether the descriptor of a selector passes the instruction's checks;
// with *raw the descriptor read.
bool InspectSelector(u32 vcpu, Inspect kind, u16 selector, u64* raw)
{
    if (!(selector & 0xFFFC))
        return false;
    u64 descr[2] = {};
    if (!LoadDescriptor(selector, descr, VEC_GP, 1))
        return false;
    *raw = descr[0];
    const u32 access = DescrAccess(descr[0]);
    const u32 type = access & 0xF;
    const u32 dpl = (access >> 5) & 3;
    const u32 cpl = GetGuestCpl(vcpu);
    const bool privileged = dpl >= cpl && dpl >= (selector & 3u);
    const bool present = (access & 0x80) != 0;

    if (access & 0x10) {
        const bool code = (type & 8) != 0;
        const bool conforming = code && (type & 4);
        const bool readable = !code || (type & 2);
        switch (kind) {
        case Inspect::Lar:
        case Inspect::Lsl: return conforming || privileged;
        case Inspect::Verr: return present && readable && (conforming || privileged);
        case Inspect::Verw: return present && !code && (type & 2) && privileged;
        }
        return false;
    }
    if (kind == Inspect::Verr || kind == Inspect::Verw)
        return false;
    bool accepted;
    if (LongMode(vcpu)) {
        if (kind == Inspect::Lar && type == SYS_LDT)
            OutputToLog(0, "PANIC@68.5");
        accepted = type == SYS_LDT || type == SYS_TSS_AVAILABLE || type == SYS_TSS_BUSY ||
                   (kind == Inspect::Lar && type == SYS_CALL_GATE);
    } else if (kind == Inspect::Lar) {
        if (type == 6 || type == 7 || type == 14 || type == 15)
            OutputToLog(0, "PANIC@68.6");
        accepted = (type >= SYS_TSS16_AVAILABLE && type <= 5) || type == SYS_TSS_AVAILABLE ||
                   type == SYS_TSS_BUSY || type == SYS_CALL_GATE;
    } else {
        if (type == 8)
            OutputToLog(0, "PANIC@68.4");
        accepted = (type >= SYS_TSS16_AVAILABLE && type <= SYS_TSS16_BUSY) || type == SYS_TSS_AVAILABLE ||
                   type == SYS_TSS_BUSY;
    }
    return accepted && privileged;
}

} // namespace

void Em_LGDT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const PseudoDescriptor p = ReadPseudoDescriptor(instr);
    const RegsVTable* r = g_pRegsVTable;
    if (p.uBase != r->GetGdtrBase(vcpu) || p.uLimit != r->GetGdtrLimit(vcpu)) {
        ReleaseDescrTableShadows(0);
        MonStateShare[vcpu].uGuestGdtBase = p.uBase;
        MonStateShare[vcpu].uGuestGdtLimit = p.uLimit;
    }
    r->SetGdtrBase(vcpu, p.uBase);
    r->SetGdtrLimit(vcpu, p.uLimit);
}

void Em_LIDT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const PseudoDescriptor p = ReadPseudoDescriptor(instr);
    g_pRegsVTable->SetIdtrBase(vcpu, p.uBase);
    g_pRegsVTable->SetIdtrLimit(vcpu, p.uLimit);
}

void Em_SGDT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GetGuestCpl(vcpu) == 3)
        MonState.Vcpu[vcpu].uSmartAppCounter += InstructionRip(vcpu) == 0x28C8 ? 101 : 1;
    WritePseudoDescriptor(instr, g_pRegsVTable->GetGdtrLimit(vcpu), g_pRegsVTable->GetGdtrBase(vcpu));
}

void Em_SIDT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    WritePseudoDescriptor(instr, g_pRegsVTable->GetIdtrLimit(vcpu), g_pRegsVTable->GetIdtrBase(vcpu));
}

void Em_SLDT_func(DcInstruction* instr)
{
    StoreSelector(instr, (u16)g_pRegsVTable->GetLdtrSel(GetCurrentVcpuNumber()));
}

void Em_STR_func(DcInstruction* instr) { StoreSelector(instr, (u16)g_pRegsVTable->GetTrSel(GetCurrentVcpuNumber())); }

void Lldt(DcInstruction* instr) { LoadLdtr(ReadSelector(&instr->aOperands[0]), VEC_GP, VEC_NP); }

void LoadLdtr(u16 selector, u32 invalidVector, u32 absentVector)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    if (!(selector & 0xFFFC)) {
        ReleaseDescrTableShadows(1);
        r->SetLdtrSel(vcpu, selector);
        r->SetLdtrAttr(vcpu, 0, 0);
        return;
    }
    if (selector & 4) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Lldt]\t\tTI != 0");
        RaiseException(invalidVector, selector & 0xFFFC);
    }
    DESCRIPTOR_INFO d = {};
    LoadDescriptor(selector, d.Descr64, invalidVector, 0);
    // The type first: other system types can be invalid in long mode, and
    // unpacking them would fault with the wrong error code.
    if ((DescrAccess(d.Descr64[0]) & 0x1F) != SYS_LDT) {
        OutputToLog(0, "[Lldt]\tLDT descriptor is not valid. ->#GP");
        RaiseException(invalidVector, selector & 0xFFFC);
    }
    GatherDescriptorInfo(&d);
    if (!(d.Descr64[0] & DESCR_PRESENT)) {
        OutputToLog(0, "[Lldt]\t\tLDT descriptor not present.->#NP");
        RaiseException(absentVector, selector & 0xFFFC);
    }
    r->SetLdtrSel(vcpu, selector);
    const bool same = r->GetLdtrValid(vcpu) && r->GetLdtrBase(vcpu) == d.uBase &&
                      r->GetLdtrLimit(vcpu) == d.uLimitInBytes;
    if (!same)
        ReleaseDescrTableShadows(1);
    r->SetLdtrLimit(vcpu, d.uLimitInBytes);
    r->SetLdtrBase(vcpu, d.uBase);
    r->SetLdtrAttr(vcpu, d.Descr64[0], 1);
    if (same)
        return;
    MonStateShare[vcpu].uGuestLdtBase = d.uBase;
    MonStateShare[vcpu].uGuestLdtLimit = (u32)d.uLimitInBytes;
    const DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    if (dts && dts->bShadowLdt)
        ShadowDescriptorTable(1);
}

// The busy bit goes into the guest GDT before any register changes, so that
// a fault on that write leaves TR as it was.
void Em_LTR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u16 selector = ReadSelector(&instr->aOperands[0]);
    if (!(selector & 0xFFFC)) {
        OutputToLog(0, "PANIC@68.2");
        RaiseException(VEC_GP, 0);
    }
    DESCRIPTOR_INFO d = {};
    CheckDescriptor(36, selector, &d, DCF_FETCH | DCF_TSS_AVAILABLE, GetGuestCpl(vcpu), VEC_GP, VEC_NP);
    d.Descr64[0] |= DESCR_TSS_BUSY;
    const u8 access = (u8)DescrAccess(d.Descr64[0]);
    DirectMemWrite(r->GetGdtrBase(vcpu) + (selector & 0xFFF8) + 5, 1, ACCESS_WRITE, &access, nullptr);
    r->SetTrSel(vcpu, selector);
    r->SetTrLimit(vcpu, d.uLimitInBytes);
    r->SetTrBase(vcpu, d.uBase);
    r->SetTrAttr(vcpu, d.Descr64[0], 1);
}

void Em_LAR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 raw = 0;
    if (!InspectSelector(vcpu, Inspect::Lar, ReadSelector(&instr->aOperands[1]), &raw)) {
        SetZf(vcpu, false);
        return;
    }
    const DcOperand* dst = &instr->aOperands[0];
    const u32 high = (u32)(raw >> 32);
    DcArgWrite(dst, high & (dst->uSize == 2 ? 0xFF00 : 0xFFFF00));
    SetZf(vcpu, true);
}

void Em_LSL_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 raw = 0;
    if (!InspectSelector(vcpu, Inspect::Lsl, ReadSelector(&instr->aOperands[1]), &raw)) {
        SetZf(vcpu, false);
        return;
    }
    u32 limit = (u32)(raw & 0xFFFF) | (u32)((raw >> 48) & 0xF) << 16;
    if (raw & DESCR_G)
        limit = limit << 12 | 0xFFF;
    DcArgWrite(&instr->aOperands[0], limit);
    SetZf(vcpu, true);
}

void Em_VERR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 raw = 0;
    SetZf(vcpu, InspectSelector(vcpu, Inspect::Verr, ReadSelector(&instr->aOperands[0]), &raw));
}

void Em_VERW_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 raw = 0;
    SetZf(vcpu, InspectSelector(vcpu, Inspect::Verw, ReadSelector(&instr->aOperands[0]), &raw));
}

// Only the word is written, whatever the operand size, as the processor
// does.
void Em_ARPL_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DcOperand dst = instr->aOperands[0];
    dst.uSize = 2;
    const u16 d = (u16)DcArgRead(&dst);
    const u16 s = (u16)GetGuestGprOf(vcpu, instr->aOperands[1].uReg, 2);
    if ((s & 3) <= (d & 3)) {
        SetZf(vcpu, false);
        return;
    }
    DcArgWrite(&dst, (u16)((d & 0xFFFC) | (s & 3)));
    SetZf(vcpu, true);
}

} // namespace Mon
