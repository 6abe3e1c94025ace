// Guest stack operations and the stack instructions (PUSH, POP, PUSHA,
// POPA, ENTER, LEAVE, PUSHF, POPF). All memory traffic goes through the
// segment-relative access on SS, which applies the limit and paging checks
// and raises #SS, #GP or #PF itself; the room checks here come first where
// an instruction asks for them.
#include "Emulation/Cpu-64/StackOps.h"
#include "Diag.h"
#include "Core/MonitorMisc.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/SegmentOps.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\StackOps"

namespace Mon {

namespace {

constexpr u32 ACC_EXPAND_DOWN = 0x4;

bool ProtectedNotV86(u32 vcpu)
{
    return (g_pRegsVTable->GetCr0(vcpu) & CR0_PE) && !(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM);
}

u64 Sp(u32 vcpu, u32 w) { return g_pRegsVTable->GetRsp(vcpu) & WidthMask(w); }

// RSP in the stack width: the bits above it stay. The old value is
// recorded first, for the rollback of the instruction.
void SetSp(u32 vcpu, u32 w, u64 sp)
{
    RegCacheLoadRsp(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    const u64 mask = WidthMask(w);
    g_pRegsVTable->SetRsp(vcpu, (g_pRegsVTable->GetRsp(vcpu) & ~mask) | (sp & mask));
}

bool WidthRuleHolds(u32 s, u32 w) { return s && (s > w ? s % w : w % s) == 0; }

void CheckPushWidth(u32 s, u32 w)
{
    if (!WidthRuleHolds(s, w))
        MON_ABORT("PANIC@82.16(%u,%u)", s, w);
}

void CheckPopWidth(u32 s, u32 w)
{
    if (!WidthRuleHolds(s, w))
        MON_ABORT("PANIC@82.17(%u,%u)", s, w);
}

// The stack-instruction operand size: 2, 4 or 8 bytes.
u32 OperandBytes(const DcInstruction* instr) { return DcSizeFromCode(DC_SZ_VS, instr->uOpSize); }

u32 Top(const DESCRIPTOR_INFO* d) { return (d->Descr64[0] & DESCR_DB_BIT) ? 0xFFFFFFFF : 0xFFFF; }

void LogStack(bool panicTexts, const char* text, u32 arg = 0)
{
    if (panicTexts)
        (OutputToLog)(0, text, arg);
    else if (LogLevelOn(1))
        (OutputToLog)(1, text, arg);
}

// The room rules of a push of s bytes at sp on the stack segment d. The
// texts are the level-1 lines of the current stack, or the level-0 lines
// of a stack about to be entered.
u32 PushFits(const DESCRIPTOR_INFO* d, u64 sp, u32 s, bool entering)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GuestIn64BitCode(vcpu)) {
        if (CanonicalLinear(sp - s))
            return 1;
        LogStack(false, "[CheckStackPush] address not canonical");
        return 0;
    }
    if (!(g_pRegsVTable->GetCr0(vcpu) & CR0_PE))
        return 1;
    const u32 top = Top(d);
    const u32 p = (u32)(sp & top);
    const u32 limit = (u32)d->uLimitInBytes;
    if (!(d->Descr64[0] & DESCR_PRESENT)) {
        LogStack(entering, entering ? "PANIC@82.1" : "[CheckStackPush]\tSegment is not present.");
        return 0;
    }
    if (DescrAccess(d->Descr64[0]) & ACC_EXPAND_DOWN) {
        if (p == 0)
            LogStack(entering, entering ? "PANIC@82.2" : "[CheckStackPush]\tuEsp = 0.");
        else if (p < s)
            LogStack(entering, entering ? "PANIC@82.3" : "[CheckStackPush]\tExpand down segment, not enough.");
        else if (p - s <= limit)
            LogStack(entering, entering ? "PANIC@82.4" : "[CheckStackPush]\tExpand down segment, out of limit.");
        else if (p > top)
            LogStack(entering, entering ? "PANIC@82.5" : "[CheckStackPush]\tExpand down segment, out of limit.");
        else
            return 1;
        return 0;
    }
    if (limit == 0) {
        LogStack(entering, entering ? "PANIC@82.6" : "[CheckStackPush]\tLimit = 0.");
        return 0;
    }
    if (p == 0) {
        // The push wraps to the top of the segment.
        if (top == 0xFFFFFFFF ? limit == 0xFFFFFFFF : limit >= 0xFFFF)
            return 1;
        LogStack(entering, entering ? "PANIC@82.7(%08x)" : "[CheckStackPush]\tEsp = 0, Limit = 0x%x.", limit);
        return 0;
    }
    if (p < s)
        LogStack(entering, entering ? "PANIC@82.8" : "[CheckStackPush]\tNot enough.");
    else if (limit < p - 1)
        LogStack(entering, entering ? "PANIC@82.9" : "[CheckStackPush]\tSP > limit.");
    else
        return 1;
    return 0;
}

void LogPop(const char* text)
{
    if (LogLevelOn(1))
        (OutputToLog)(1, text);
}

} // namespace

u32 GuestStackWidth(u32 vcpu)
{
    if (GuestIn64BitCode(vcpu))
        return 8;
    return (SegCacheGet(vcpu, SEG_SS)->Descr64[0] & DESCR_DB_BIT) ? 4 : 2;
}

u32 CheckStackPush(u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    return PushFits(SegCacheGet(vcpu, SEG_SS), g_pRegsVTable->GetRsp(vcpu), size, false);
}

u32 CheckStackPushAt(const DESCRIPTOR_INFO* ss, u64 sp, u32 size) { return PushFits(ss, sp, size, true); }

u32 CheckStackPop(u32 s)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GuestIn64BitCode(vcpu)) {
        if (CanonicalLinear(g_pRegsVTable->GetRsp(vcpu) + s))
            return 1;
        LogPop("[CheckStackPush] address not canonical");
        return 0;
    }
    if (!(g_pRegsVTable->GetCr0(vcpu) & CR0_PE))
        return 1;
    const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, SEG_SS);
    const u32 top = Top(d);
    const u32 sp = (u32)(g_pRegsVTable->GetRsp(vcpu) & top);
    const u32 limit = (u32)d->uLimitInBytes;
    if (!d->bValid) {
        LogPop("[CheckStackPush]\tSS is not valid.");
        return 0;
    }
    if (!(d->Descr64[0] & DESCR_PRESENT)) {
        LogPop("[CheckStackPush]\tSS is not present.");
        return 0;
    }
    if (DescrAccess(d->Descr64[0]) & ACC_EXPAND_DOWN) {
        if (sp == top) {
            LogPop("[CheckStackPush]\tSP = expand limit.");
            return 0;
        }
        return s <= top - sp + 1 ? 1 : 0;
    }
    if (limit == 0) {
        LogPop("[CheckStackPush]\tStack segment limit is 0.");
        return 0;
    }
    if (sp == top) {
        LogPop("[CheckStackPush]\tSP = expand limit.");
        return 0;
    }
    if (sp > limit) {
        LogPop("[CheckStackPush]\tSP more than SS limit.");
        return 0;
    }
    return s <= limit - sp + 1 ? 1 : 0;
}

void StackPushRaw(u64 value, u8 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 w = GuestStackWidth(vcpu);
    CheckPushWidth(size, w);
    const u64 n = (Sp(vcpu, w) - size) & WidthMask(w);
    WriteSegMem(SEG_SS, n, &value, size);
    SetSp(vcpu, w, n);
}

u64 StackPopRaw(u8 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 w = GuestStackWidth(vcpu);
    CheckPopWidth(size, w);
    const u64 sp = Sp(vcpu, w);
    u64 value = 0;
    ReadSegMem(SEG_SS, sp, &value, size);
    SetSp(vcpu, w, sp + size);
    return value;
}

void PushStack(const void* bytes, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 w = GuestStackWidth(vcpu);
    const u64 n = (Sp(vcpu, w) - size) & WidthMask(w);
    if (ProtectedNotV86(vcpu) && !CheckStackPush(size)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[PushStack]\tCheckStackPush(%u) failed.", size);
        RaiseException(VEC_SS, 0);
    }
    WriteSegMem(SEG_SS, n, bytes, size);
    SetSp(vcpu, w, n);
}

void PopStack(void* dst, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 w = GuestStackWidth(vcpu);
    if (ProtectedNotV86(vcpu) && !CheckStackPop(size)) {
        OutputToLog(0, "PANIC@82.19(%u)", size);
        RaiseException(VEC_SS, 0);
    }
    const u64 sp = Sp(vcpu, w);
    ReadSegMem(SEG_SS, sp, dst, size);
    SetSp(vcpu, w, sp + size);
}

// --- the stack instructions ---------------------------------------------------------

void Em_PUSH_func(DcInstruction* instr)
{
    const DcOperand* op = &instr->aOperands[0];
    u32 s = op->uSize;
    if (op->uKind == DC_OPERAND_IMMEDIATE &&
        (op->uSize == 1 || (op->uSize == 4 && (MonState.Emulate.Cpu[GetCurrentVcpuNumber()].Efer & EFER_LMA))))
        s = OperandBytes(instr);
    StackPushRaw(DcArgRead(op), (u8)s);
}

void Em_POP_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DcOperand dst = instr->aOperands[0];
    const u64 value = StackPopRaw(dst.uSize);
    // A destination addressed through rSP is addressed with rSP after the
    // pop.
    const bool wide = instr->uAddrSize != DC_SIZE_16;
    const bool noRexB = !GuestIn64BitCode(vcpu) || !(instr->uRex & DC_REX_B);
    if (dst.uKind == DC_OPERAND_MEMORY && wide && DcModRmRm(instr) == 4 && (instr->uSib & 7) == 4 && noRexB) {
        const u32 mod = DcModRmMod(instr);
        u64 offset = g_pRegsVTable->GetRsp(vcpu);
        if (mod == 1)
            offset += (u64)(i64)(i8)instr->uDisp8;
        else if (mod == 2)
            offset += (u64)(i64)(i32)instr->uDisp32;
        const u32 index = ((instr->uSib >> 3) & 7) | (instr->uRex & DC_REX_X ? 8 : 0);
        const u32 addrBytes = instr->uAddrSize == DC_SIZE_32 ? 4 : 8;
        if (((instr->uSib >> 3) & 7) != 4)
            offset += GetGuestGpr(index, addrBytes) << (instr->uSib >> 6);
        dst.uOffset = addrBytes == 4 ? (u32)offset : offset;
    }
    DcArgWrite(&dst, value);
}

void Em_PUSHA_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = OperandBytes(instr);
    const u32 w = GuestStackWidth(vcpu);
    u64 sp = GetGuestGpr(GPR_RSP, w);
    if (ProtectedNotV86(vcpu)) {
        if (!CheckStackPush(8 * s)) {
            if (LogLevelOn(1))
                OutputToLog(1, "[Pushad]\tCheckStackPush(%u) failed.", 8 * s);
            RaiseException(VEC_SS, 0);
        }
    } else if (sp < 16 && (sp & 1)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Pushad] unaligned esp(%u)", (u32)sp);
        RaiseException(VEC_GP, 0);
    }
    const u64 before = GetGuestGpr(GPR_RSP, s);
    static const u32 kOrder[8] = {GPR_RAX, GPR_RCX, GPR_RDX, GPR_RBX, GPR_RSP, GPR_RBP, GPR_RSI, GPR_RDI};
    for (u32 reg : kOrder) {
        const u64 value = reg == GPR_RSP ? before : GetGuestGpr(reg, s);
        CheckPushWidth(s, w);
        sp = (sp - s) & WidthMask(w);
        WriteSegMem(SEG_SS, sp, &value, s);
        SetGuestGpr(GPR_RSP, w, sp);
    }
}

void Em_POPA_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = OperandBytes(instr);
    const u32 w = GuestStackWidth(vcpu);
    if (ProtectedNotV86(vcpu) && !CheckStackPop(8 * s)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[POPA]\t\tCheckStackPop(%u).", 8 * s);
        RaiseException(VEC_SS, 0);
    }
    // rDI, rSI, rBP, a discarded slot, rBX, rDX, rCX, rAX.
    static const u32 kOrder[8] = {GPR_RDI, GPR_RSI, GPR_RBP, GPR_RSP, GPR_RBX, GPR_RDX, GPR_RCX, GPR_RAX};
    for (u32 reg : kOrder) {
        CheckPopWidth(s, w);
        const u64 sp = Sp(vcpu, w);
        u64 value = 0;
        ReadSegMem(SEG_SS, sp, &value, s);
        SetSp(vcpu, w, sp + s);
        if (reg != GPR_RSP)
            SetGuestGpr(reg, s, value);
    }
}

void Em_ENTER_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = OperandBytes(instr);
    const u32 size = (u32)instr->uImm1 & 0xFFFF;
    const u32 level = (u32)instr->uImm2 & 0x1F;
    if (!CheckStackPush(s + size + s * level)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Enter]\tCheckStackPush(%u,%u) failed.", level, size);
        RaiseException(VEC_SS, 0);
    }
    const u32 w = GuestStackWidth(vcpu);
    const u64 mask = WidthMask(w);
    // The old frame pointer is pushed at the operand size; the display is
    // walked, and the new frame pointer written, at the narrower of the
    // operand and stack widths.
    StackPushRaw(GetGuestGpr(GPR_RBP, s), (u8)s);
    u64 fp = GetGuestGpr(GPR_RBP, 8) & mask;
    const u64 frame = Sp(vcpu, w);
    u64 p = frame;
    if (level > 0) {
        for (u32 i = 1; i < level; i++) {
            fp = (fp - s) & mask;
            u64 link = 0;
            ReadSegMem(SEG_SS, fp, &link, s);
            p = (p - s) & mask;
            WriteSegMem(SEG_SS, p, &link, s);
        }
        p = (p - s) & mask;
        WriteSegMem(SEG_SS, p, &frame, s);
    }
    SetGuestGpr(GPR_RBP, s < w ? s : w, frame);
    SetSp(vcpu, w, p - size);
}

void Em_LEAVE_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = OperandBytes(instr);
    const u32 w = GuestStackWidth(vcpu);
    const u64 bp = GetGuestGpr(GPR_RBP, 8) & WidthMask(w);
    bool fails = false;
    if (!ProtectedNotV86(vcpu)) {
        fails = bp >= 0x10000;
    } else if (!GuestIn64BitCode(vcpu)) {
        const DESCRIPTOR_INFO* ss = SegCacheGet(vcpu, SEG_SS);
        const u64 limit = (u32)ss->uLimitInBytes;
        fails = (DescrAccess(ss->Descr64[0]) & ACC_EXPAND_DOWN) ? bp <= limit : bp > limit;
    }
    if (fails) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Leave]\t ERRORS.");
        RaiseException(VEC_SS, 0);
    }
    SetSp(vcpu, w, bp);
    SetGuestGpr(GPR_RBP, s, StackPopRaw((u8)s));
}

void Em_PUSHF_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = OperandBytes(instr);
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    if ((rflags & RFLAGS_VM) && (rflags & RFLAGS_IOPL_MASK) != RFLAGS_IOPL_MASK)
        RaiseException(VEC_GP, 0);
    StackPushRaw(s == 2 ? rflags & 0xFFFF : rflags & ~(RFLAGS_VM | RFLAGS_RF), (u8)s);
}

void Em_POPF_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 s = OperandBytes(instr);
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    if ((rflags & RFLAGS_VM) && (rflags & RFLAGS_IOPL_MASK) != RFLAGS_IOPL_MASK)
        RaiseException(VEC_GP, 0);
    const u64 value = StackPopRaw((u8)s);
    // The arithmetic flags, TF, IF, DF, IOPL and NT; AC and ID for 32 and
    // 64 bits; never VM, RF, VIF or VIP.
    u64 mask = s >= 4 ? 0x247FD5 : 0x7FD5;
    const u32 cpl = GetGuestCpl(vcpu);
    if (cpl > 0)
        mask &= ~RFLAGS_IOPL_MASK;
    if (cpl > ((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT))
        mask &= ~RFLAGS_IF;
    SetGuestRflagsMasked(value, mask, vcpu);
}

} // namespace Mon
