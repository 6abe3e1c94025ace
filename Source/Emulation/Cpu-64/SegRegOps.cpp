// The instructions that move selectors between segment registers and
// general registers, memory or the stack: MOV to and from a segment
// register, PUSH and POP of one, and LES/LDS/LSS/LFS/LGS. Every load goes
// through SetSegReg, so its checks and faults are the segment code's.
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/StackOps.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

// No interrupt or debug trap between a load of SS and the next instruction.
void BlockAfterSsLoad(u32 vcpu, u32 seg)
{
    if (seg == SEG_SS)
        MonState.Emulate.Cpu[vcpu].Interruptibility |= INTERRUPTIBILITY_MOV_SS;
}

u16 CurrentSelector(u32 vcpu, u32 seg)
{
    SegCacheGet(vcpu, seg);
    return MonStateShare[vcpu].aSegRegSels[seg];
}

} // namespace

void Em_MOVSR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    if (dst->uKind == DC_OPERAND_REGISTER && dst->uRegClass == DC_REG_SEGMENT) {
        const u32 seg = dst->uReg;
        if (seg == SEG_CS || seg >= SEG_COUNT) {
            OutputToLog(0, "[Mov] Mov to CS/invalid seg -> generate #UD (%u)", seg);
            RaiseException(VEC_UD, 0);
        }
        // The source is a word: the low word of a register, 2 bytes of
        // memory whatever the operand size.
        DcOperand src = instr->aOperands[1];
        if (src.uSize > 2)
            src.uSize = 2;
        SetSegReg(seg, (u16)DcArgRead(&src));
        BlockAfterSsLoad(vcpu, seg);
        return;
    }
    const u32 seg = instr->aOperands[1].uReg;
    if (seg >= SEG_COUNT) {
        OutputToLog(0, "[Mov] Mov from invalid seg -> generate #UD (%u)", seg);
        RaiseException(VEC_UD, 0);
    }
    // Memory receives the word alone, also under REX.W; a register the
    // selector zero-extended to its operand size.
    DcOperand out = *dst;
    if (out.uKind == DC_OPERAND_MEMORY)
        out.uSize = 2;
    DcArgWrite(&out, CurrentSelector(vcpu, seg));
}

void Em_PUSHSR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    StackPushRaw(CurrentSelector(vcpu, instr->aOperands[0].uReg), (u8)DcCodeBytes(instr->uOpSize));
}

// A fault of the load abandons the instruction; the register cache then
// restores RSP.
void Em_POPSR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 seg = instr->aOperands[0].uReg;
    const u64 value = StackPopRaw((u8)DcCodeBytes(instr->uOpSize));
    SetSegReg(seg, (u16)value);
    BlockAfterSsLoad(vcpu, seg);
}

// The whole far pointer is read first and the segment loaded before the
// offset is written, so a fault of either leaves both registers unchanged.
void Em_LES_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 seg = instr->aOperands[0].uReg;
    const DcOperand* reg = &instr->aOperands[1];
    const DcOperand* mem = &instr->aOperands[2];
    const u32 size = reg->uSize;
    u8 pointer[10] = {};
    ReadSegMem(mem->uSegment, mem->uOffset, pointer, size + 2);
    u64 offset = 0;
    memcpy(&offset, pointer, size);
    u16 selector;
    memcpy(&selector, pointer + size, 2);
    SetSegReg(seg, selector);
    SetGuestGprOf(vcpu, reg->uReg, size, offset);
}

} // namespace Mon
