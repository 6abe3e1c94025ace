// Far CALL and JMP: real and virtual-8086 mode transfers, direct transfers
// to a code segment, call gates (with the inner-privilege stack switch and
// parameter copy) and task switches through a TSS or a task gate. Every
// check and every read of the old stack precedes the first register
// change; the pushes on a new stack follow the loads of SS, RSP, CS and
// RIP, which the register cache rolls back when a push faults.
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/BranchOps.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/EventDelivery.h"
#include "Emulation/Cpu-64/StackOps.h"
#include "Emulation/Cpu-64/TaskSwitch.h"

namespace Mon {

namespace {

enum SystemType : u32 {
    TYPE_TSS16 = 1,
    TYPE_CALL_GATE16 = 4,
    TYPE_TASK_GATE = 5,
    TYPE_TSS32 = 9,
    TYPE_CALL_GATE = 12,
};

constexpr u32 ACC_CODE = 0x8;
constexpr u32 ACC_CONFORMING = 0x4;
constexpr u32 MAX_GATE_PARAMS = 31;

// Operand bytes by size code: far transfers default to 32 bits in 64-bit
// code.
constexpr u8 kFarBytes[5] = {0, 2, 4, 4, 8};

struct FarPointer {
    u64 uOffset;
    u16 uSelector;
};

FarPointer ReadFarPointer(const DcInstruction* instr, u32 s)
{
    FarPointer p = {};
    const DcOperand* op = &instr->aOperands[0];
    if (op->uKind == DC_OPERAND_MEMORY) {
        if (s != 2 && s != 4 && s != 8)
            return p;
        u8 b[10] = {};
        ReadSegMem(op->uSegment, op->uOffset, b, s + 2);
        for (u32 i = 0; i < s; i++)
            p.uOffset |= (u64)b[i] << (8 * i);
        p.uSelector = (u16)(b[s] | b[s + 1] << 8);
        return p;
    }
    p.uOffset = DcArgRead(&instr->aOperands[0]);
    p.uSelector = (u16)DcArgRead(&instr->aOperands[1]);
    return p;
}

bool RealOrV86(u32 vcpu)
{
    return !(g_pRegsVTable->GetCr0(vcpu) & CR0_PE) || (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM);
}


// The return address: all of RIP in 64-bit code, else EIP.
u64 ReturnAddress(u32 vcpu)
{
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    return GuestIn64BitCode(vcpu) ? rip : (u32)rip;
}


MON_NORETURN void Unsupported(const char* text, u32 type, u16 selector)
{
    if (text[0] == 'P')
        (OutputToLog)(0, text, type);
    else if (LogLevelOn(1))
        (OutputToLog)(1, text, type);
    RaiseException(VEC_GP, selector & 0xFFFC);
}

// The target code segment and offset of a call gate, checked.
struct GateTarget {
    u16 uSelector;
    DESCRIPTOR_INFO Code;
    u64 uOffset;
    u8 uSlot;
};

void ResolveGate(u32 vcpu, const DESCRIPTOR_INFO* gate, u32 site, u32 codeFlags, const char* sizeText, GateTarget* t)
{
    const bool lm = GuestLongMode(vcpu);
    const u64 g = gate->Descr64[0];
    t->uSelector = (u16)(g >> 16);
    t->Code = {};
    CheckDescriptor(site, t->uSelector, &t->Code, codeFlags, GetGuestCpl(vcpu), VEC_GP, VEC_NP);
    if (lm && !(t->Code.Descr64[0] & DESCR_L_BIT)) {
        if (LogLevelOn(1))
            (OutputToLog)(1, sizeText);
        RaiseException(VEC_GP, t->uSelector & 0xFFFC);
    }
    const u64 low = (g & 0xFFFF) | ((g >> 48) & 0xFFFF) << 16;
    if (DescrType(g) == TYPE_CALL_GATE16) {
        t->uSlot = 2;
        t->uOffset = low & 0xFFFF;
    } else if (!lm) {
        t->uSlot = 4;
        t->uOffset = low;
    } else {
        t->uSlot = 8;
        t->uOffset = low | (gate->Descr64[1] & 0xFFFFFFFF) << 32;
    }
    CheckBranchTargetIn(vcpu, t->uOffset, &t->Code);
}

void CallFarNonPro(u32 vcpu, u32 s, FarPointer p)
{
    if (s == 4 && p.uOffset > 0xFFFF) {
        if (LogLevelOn(1))
            OutputToLog(1, "[CallFarNonPro] v86 or RM, EIP too high -> #GP");
        RaiseException(VEC_GP, 0);
    }
    if (s == 2)
        p.uOffset &= 0xFFFF;
    StackPushRaw(MonStateShare[vcpu].aSegRegSels[SEG_CS], (u8)s);
    StackPushRaw((u32)g_pRegsVTable->GetRip(vcpu), (u8)s);
    SetCsNonProtected(p.uSelector);
    SetRipInCodeWidth(vcpu, false, p.uOffset);
}

void CallFarCode(u32 vcpu, u16 selector, DESCRIPTOR_INFO* d, u64 offset, u32 s)
{
    const u32 cpl = GetGuestCpl(vcpu);
    CheckDescriptor(1, selector, d, DCF_CODE | DCF_TRANSFER_PRIV, cpl, VEC_GP, VEC_NP);
    // A 16-bit target takes a 16-bit offset whatever the operand size.
    if (!(d->Descr64[0] & (DESCR_DB_BIT | DESCR_L_BIT)))
        offset &= 0xFFFF;
    CheckBranchTargetIn(vcpu, offset, d);
    StackPushRaw(MonStateShare[vcpu].aSegRegSels[SEG_CS], (u8)s);
    StackPushRaw(ReturnAddress(vcpu), (u8)s);
    LoadCsDescriptor(selector, d, cpl);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), offset);
}

void CallCallGate(u32 vcpu, u16 gateSelector, DESCRIPTOR_INFO* gate)
{
    const RegsVTable* r = g_pRegsVTable;
    const bool lm = GuestLongMode(vcpu);
    const u32 cpl = GetGuestCpl(vcpu);
    CheckDescriptor(45, gateSelector, gate, DCF_DPL_GE_MAX, cpl, VEC_GP, VEC_NP);
    GateTarget t;
    ResolveGate(vcpu, gate, 2, DCF_FETCH | DCF_NOT_NULL | DCF_CODE | DCF_DPL_LE_LEVEL,
                "[CallCallGate] Call Gate(64):Descriptor not valid!", &t);
    const u8 slot = t.uSlot;
    const u32 n = DescrDpl(t.Code.Descr64[0]);
    const u16 oldCs = MonStateShare[vcpu].aSegRegSels[SEG_CS];
    const u64 ret = ReturnAddress(vcpu);
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];

    if (!(DescrAccess(t.Code.Descr64[0]) & ACC_CONFORMING) && n < cpl) {
        u16 ss = 0;
        u64 sp = 0;
        GetStackForRing(n, 0, &ss, &sp);
        DESCRIPTOR_INFO sd = {};
        if (!lm)
            CheckDescriptor(31, ss, &sd,
                            DCF_FETCH | DCF_NOT_NULL | DCF_DPL_EQ_LEVEL | DCF_RPL_EQ_LEVEL | DCF_WRITABLE_DATA, n,
                            VEC_TS, VEC_SS);
        else
            sd.Descr64[0] = DescrWithDpl(0, n);     // the null stack of a 64-bit inner level
        const u32 p = lm ? 0 : (u32)(gate->Descr64[0] >> 32) & MAX_GATE_PARAMS;
        const u32 frame = (p + 4) * slot;
        const bool fits = lm ? CanonicalLinear(sp - frame) : CheckStackPushAt(&sd, (u32)sp, frame) != 0;
        if (!fits) {
            if (LogLevelOn(1))
                OutputToLog(1, "[CallCallGate] CheckStackPush(%u) fails", frame);
            RaiseException(VEC_SS, ss & 0xFFFC);
        }
        const u16 oldSs = MonStateShare[vcpu].aSegRegSels[SEG_SS];
        const u64 oldSp = r->GetRsp(vcpu) & WidthMask(GuestStackWidth(vcpu));
        u8 params[MAX_GATE_PARAMS * 4];
        if (p)
            ReadSegMem(SEG_SS, oldSp, params, p * slot);
        LoadSsDescriptor(ss, &sd, DescrDpl(sd.Descr64[0]));
        RegCacheLoadRsp(&cpu->RegCache, vcpu);
        r->SetRsp(vcpu, lm ? sp : (r->GetRsp(vcpu) & ~0xFFFFFFFFull) | (u32)sp);
        LoadCsDescriptor(t.uSelector, &t.Code, n);
        SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), t.uOffset);
        StackPushRaw(oldSs, slot);
        StackPushRaw(oldSp, slot);
        if (p)
            PushStack(params, p * slot);
        StackPushRaw(oldCs, slot);
        StackPushRaw(ret, slot);
        return;
    }
    if (!CheckStackPush(2 * slot))
        RaiseException(VEC_SS, 0);
    StackPushRaw(oldCs, slot);
    StackPushRaw(ret, slot);
    LoadCsDescriptor(t.uSelector, &t.Code, cpl);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), t.uOffset);
}

// Through a TSS descriptor (tssSite) or a task gate (gateSite, then
// targetSite on the TSS it names).
void FarTaskSwitch(u32 vcpu, u16 selector, DESCRIPTOR_INFO* d, bool viaGate, u32 firstSite, u32 targetSite,
                   u32 kind)
{
    const u32 cpl = GetGuestCpl(vcpu);
    CheckDescriptor(firstSite, selector, d, DCF_DPL_GE_MAX, cpl, VEC_GP, VEC_NP);
    if (viaGate) {
        selector = (u16)(d->Descr64[0] >> 16);
        *d = {};
        CheckDescriptor(targetSite, selector, d, DCF_FETCH | DCF_TSS_AVAILABLE, cpl, VEC_GP, VEC_NP);
    }
    SwitchTask(selector, d, kind);
    CheckBranchTargetIn(vcpu, g_pRegsVTable->GetRip(vcpu), SegCacheGet(vcpu, SEG_CS));
}

void CallFarPro(u32 vcpu, u32 s, FarPointer p)
{
    DESCRIPTOR_INFO d = {};
    CheckDescriptor(5, p.uSelector, &d, DCF_FETCH | DCF_NOT_NULL, GetGuestCpl(vcpu), VEC_GP, VEC_NP);
    const u64 raw = d.Descr64[0];
    const char* unsupported = "[CallFarPro] Unsupported special type (0x%x)!";
    if (raw & DESCR_S) {
        if (!(DescrAccess(raw) & ACC_CODE))
            Unsupported(unsupported, DescrType(raw), p.uSelector);
        CallFarCode(vcpu, p.uSelector, &d, p.uOffset, s);
        return;
    }
    const u32 type = DescrType(raw);
    if (GuestLongMode(vcpu)) {
        if (type != TYPE_CALL_GATE)
            Unsupported(unsupported, type, p.uSelector);
        CallCallGate(vcpu, p.uSelector, &d);
        return;
    }
    switch (type) {
    case TYPE_CALL_GATE16:
    case TYPE_CALL_GATE:
        CallCallGate(vcpu, p.uSelector, &d);
        return;
    case TYPE_TSS16:
    case TYPE_TSS32:
        FarTaskSwitch(vcpu, p.uSelector, &d, false, 37, 0, TASK_SWITCH_CALL);
        return;
    case TYPE_TASK_GATE:
        FarTaskSwitch(vcpu, p.uSelector, &d, true, 36, 4, TASK_SWITCH_CALL);
        return;
    default:
        Unsupported(unsupported, type, p.uSelector);
    }
}

void JumpFarCode(u32 vcpu, u16 selector, DESCRIPTOR_INFO* d, u64 offset, u32 s)
{
    const u32 cpl = GetGuestCpl(vcpu);
    CheckDescriptor(7, selector, d, DCF_CODE | DCF_TRANSFER_PRIV, cpl, VEC_GP, VEC_NP);
    if (s == 2)
        offset &= 0xFFFF;
    CheckBranchTargetIn(vcpu, offset, d);
    LoadCsDescriptor(selector, d, cpl);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), offset);
}

void JumpFarCallGate(u32 vcpu, u16 gateSelector, DESCRIPTOR_INFO* gate)
{
    const u32 cpl = GetGuestCpl(vcpu);
    CheckDescriptor(51, gateSelector, gate, DCF_DPL_GE_MAX, cpl, VEC_GP, VEC_NP);
    GateTarget t;
    ResolveGate(vcpu, gate, 12, DCF_FETCH | DCF_NOT_NULL | DCF_CODE | DCF_RETURN_PRIV,
                "[JumpFarPro]\t\tInvalid size seg attr in long mode", &t);
    LoadCsDescriptor(t.uSelector, &t.Code, cpl);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), t.uOffset);
}

void JumpFarPro(u32 vcpu, u32 s, FarPointer p)
{
    DESCRIPTOR_INFO d = {};
    CheckDescriptor(9, p.uSelector, &d, DCF_FETCH | DCF_NOT_NULL, GetGuestCpl(vcpu), VEC_GP, VEC_NP);
    const u64 raw = d.Descr64[0];
    const u32 type = DescrType(raw);
    if (raw & DESCR_S) {
        if (!(DescrAccess(raw) & ACC_CODE))
            Unsupported("PANIC@75.1(%x)", type, p.uSelector);
        JumpFarCode(vcpu, p.uSelector, &d, p.uOffset, s);
        return;
    }
    if (GuestLongMode(vcpu)) {
        if (type != TYPE_CALL_GATE)
            Unsupported("PANIC@75.1(%x)", type, p.uSelector);
        JumpFarCallGate(vcpu, p.uSelector, &d);
        return;
    }
    switch (type) {
    case TYPE_TSS16:
    case TYPE_TSS32:
        FarTaskSwitch(vcpu, p.uSelector, &d, false, 37, 0, TASK_SWITCH_JUMP);
        return;
    case TYPE_CALL_GATE16:
    case TYPE_CALL_GATE:
        JumpFarCallGate(vcpu, p.uSelector, &d);
        return;
    case TYPE_TASK_GATE:
        FarTaskSwitch(vcpu, p.uSelector, &d, true, 52, 8, TASK_SWITCH_JUMP);
        return;
    default:
        Unsupported("PANIC@75.1(%x)", type, p.uSelector);
    }
}

} // namespace

void Em_CALLF_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = kFarBytes[instr->uOpSize < 5 ? instr->uOpSize : 0];
    const FarPointer p = ReadFarPointer(instr, s);
    if (RealOrV86(vcpu))
        CallFarNonPro(vcpu, s, p);
    else
        CallFarPro(vcpu, s, p);
}

void Em_JMPF_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = kFarBytes[instr->uOpSize < 5 ? instr->uOpSize : 0];
    FarPointer p = ReadFarPointer(instr, s);
    if (!RealOrV86(vcpu)) {
        JumpFarPro(vcpu, s, p);
        return;
    }
    if (s == 2)
        p.uOffset &= 0xFFFF;
    if ((g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM) && p.uOffset > 0xFFFF) {
        OutputToLog(0, "PANIC@67.111(%p,%x)", (void*)(uptr)p.uOffset, 0xFFFF);
        RaiseException(VEC_GP, 0);
    }
    SetCsNonProtected(p.uSelector);
    SetRipInCodeWidth(vcpu, false, p.uOffset);
}

} // namespace Mon
