// Near branches and loops, and the branch-target check every control
// transfer makes.
#include "Emulation/Cpu-64/BranchOps.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/StackOps.h"

namespace Mon {

namespace {

// The current RIP as branches count from it: all of it in 64-bit code,
// else EIP.
inline u64 BranchBase(u32 vcpu, bool is64)
{
    const u64 rip = RegsGetRip(vcpu);
    return is64 ? rip : (u32)rip;
}

inline u32 CodeLimit(u32 vcpu, bool is64)
{
    return is64 ? 0xFFFFFFFF : (u32)SegCacheGet(vcpu, SEG_CS)->uLimitInBytes;
}

// An indirect target: truncated to 16 bits for a 2-byte operand, checked
// against the current CS.
void BranchAbsolute(u32 vcpu, u64 target, u32 size)
{
    const bool is64 = GuestIn64BitCode(vcpu);
    if (size == 2)
        target &= 0xFFFF;
    CheckBranchTarget(target, is64, CodeLimit(vcpu, is64));
    SetRipInCodeWidth(vcpu, is64, target);
}

inline bool Is16(const DcInstruction* instr) { return instr->uOpSize == DC_SIZE_16; }

inline i64 Displacement(u32 vcpu, const DcInstruction* instr) { return (i64)DcArgReadOf(vcpu, &instr->aOperands[0]); }

// A relative jump from the RIP past the instruction being executed: the
// target (16 bits wide when is16) is checked against the current CS and
// becomes RIP in the code width. In line in the near branches that take it.
inline __attribute__((always_inline)) void BranchRelative(u32 vcpu, u32 is16, i64 displacement)
{
    const bool is64 = GuestIn64BitCode(vcpu);
    const u64 rip = InstrNextRip(vcpu);
    u64 target = (is64 ? rip : (u32)rip) + (u64)displacement;
    if (is16)
        target &= 0xFFFF;
    CheckBranchTarget(target, is64, CodeLimit(vcpu, is64));
    // As SetRipInCodeWidth does, from the RIP read above.
    RegCacheKeepRip(&MonState.Emulate.Cpu[vcpu], rip);
    RegsSetRip(vcpu, is64 ? target : (rip & ~0xFFFFFFFFull) | (u32)target);
}

// LOOP, LOOPE and LOOPNE: the counter is rCX in the address size; the
// branch, with its target check, comes before the counter is written, so a
// #GP leaves rCX as it was.
enum LoopKind : u32 { LOOP_ALWAYS, LOOP_WHILE_ZERO, LOOP_WHILE_NOT_ZERO };

void Loop(DcInstruction* instr, u32 kind)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 width = DcCodeBytes(instr->uAddrSize);
    const u64 mask = WidthMask(width);
    const u64 count = (GetGuestGprOf(vcpu, GPR_RCX, width) - 1) & mask;
    const bool zf = (InstrRflags(vcpu) & RFLAGS_ZF) != 0;
    bool branch = count != 0;
    if (kind == LOOP_WHILE_ZERO)
        branch = branch && zf;
    else if (kind == LOOP_WHILE_NOT_ZERO)
        branch = branch && !zf;
    if (branch)
        BranchRelative(vcpu, Is16(instr), Displacement(vcpu, instr));
    SetGuestGprOf(vcpu, GPR_RCX, width, count);
}

} // namespace

void CheckBranchTargetIn(u32 vcpu, u64 rip, const DESCRIPTOR_INFO* cs)
{
    CheckBranchTarget(rip, GuestLongMode(vcpu) && (cs->Descr64[0] & DESCR_L_BIT), (u32)cs->uLimitInBytes);
}

void SetRipInCodeWidth(u32 vcpu, bool is64, u64 target)
{
    RegCacheLoadRip(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    if (!is64)
        target = (RegsGetRip(vcpu) & ~0xFFFFFFFFull) | (u32)target;
    RegsSetRip(vcpu, target);
}

void BranchTargetOutside(u64 target, u32 is64, u32 limit)
{
    if (!(g_pRegsVTable->GetCr0(GetCurrentVcpuNumber()) & CR0_PE))
        return;
    if (is64)
        OutputToLog(0, "PANIC@67.2(%p)", (void*)target);
    else
        OutputToLog(0, "PANIC@67.1(%p,%x)", (void*)target, limit);
    RaiseException(VEC_GP, 0);
}

void Em_JCC_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (TestCondition(instr->uPrefixes >> 4, InstrRflags(vcpu)))
        BranchRelative(vcpu, Is16(instr), Displacement(vcpu, instr));
}

void Em_JMPN_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* op = &instr->aOperands[0];
    if (op->uKind == DC_OPERAND_IMMEDIATE)
        BranchRelative(vcpu, Is16(instr), Displacement(vcpu, instr));
    else
        BranchAbsolute(vcpu, DcArgRead(op), op->uSize);
}

// The target is checked before the return address is pushed, so a bad
// target leaves the stack alone.
void Em_CALLN_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const bool is64 = GuestIn64BitCode(vcpu);
    const DcOperand* op = &instr->aOperands[0];
    const u32 size = DcSizeFromCode(DC_SZ_VS, instr->uOpSize);
    const u64 next = BranchBase(vcpu, is64);
    u64 target = op->uKind == DC_OPERAND_IMMEDIATE ? next + DcArgRead(op) : DcArgRead(op);
    if (size == 2)
        target &= 0xFFFF;
    CheckBranchTarget(target, is64, CodeLimit(vcpu, is64));
    StackPushRaw(next, (u8)size);
    SetRipInCodeWidth(vcpu, is64, target);
}

void Em_JCXZ_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GetGuestGprOf(vcpu, GPR_RCX, DcCodeBytes(instr->uAddrSize)) == 0)
        BranchRelative(vcpu, Is16(instr), Displacement(vcpu, instr));
}

void Em_LOOP_func(DcInstruction* instr) { Loop(instr, LOOP_ALWAYS); }
void Em_LOOPE_func(DcInstruction* instr) { Loop(instr, LOOP_WHILE_ZERO); }
void Em_LOOPNE_func(DcInstruction* instr) { Loop(instr, LOOP_WHILE_NOT_ZERO); }

} // namespace Mon
