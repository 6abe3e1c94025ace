// Data movement: MOV, CMOVcc, LEA, XCHG, XLAT, MOVSX and MOVZX.
#include "Diag.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/LockedOps.h"

namespace Mon {

void Em_MOV_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DcArgWriteOf(vcpu, &instr->aOperands[0], DcArgReadOf(vcpu, &instr->aOperands[1]));
}

// A false condition moves nothing; a 32-bit destination in 64-bit code is
// still written with its own value, so that its upper half is cleared as
// the processor clears it.
void Em_CMOV_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    if (TestCondition(instr->uPrefixes >> 4, InstrRflags(vcpu)))
        DcArgWrite(dst, DcArgRead(&instr->aOperands[1]));
    else if (dst->uSize == 4 && GuestIn64BitCode(vcpu))
        DcArgWrite(dst, DcArgRead(dst));
}

// The offset the decoder formed for the memory operand, no segment base.
void Em_LEA_func(DcInstruction* instr) { DcArgWrite(&instr->aOperands[0], instr->uEffAddr); }

// With memory the exchange is atomic, LOCK or not.
void Em_XCHG_func(DcInstruction* instr)
{
    const DcOperand* a = &instr->aOperands[0];
    const DcOperand* b = &instr->aOperands[1];
    if (a->uKind == DC_OPERAND_MEMORY) {
        LockedRmw rmw;
        u64 old;
        for (;;) {
            old = 0;
            ReadSegMemForWrite(a->uSegment, a->uOffset, &old, a->uSize);
            const u64 value = DcArgRead(b);
            if (LockedCommit(&rmw, &old, a->uSize, &value))
                break;
        }
        DcArgWrite(b, old);
        return;
    }
    const u64 old = DcArgRead(a);
    DcArgWrite(a, DcArgRead(b));
    DcArgWrite(b, old);
}

// AL = the byte at segment:(rBX + AL) in the address size.
void Em_XLAT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 segment = instr->uSegment == SEG_NONE ? (u32)SEG_DS : instr->uSegment;
    const u64 offset = (GetGuestGprOf(vcpu, GPR_RBX, DcCodeBytes(instr->uAddrSize)) +
                        GetGuestGprOf(vcpu, GPR_RAX, 1)) & WidthMask(DcCodeBytes(instr->uAddrSize));
    u8 value = 0;
    ReadSegMem(segment, offset, &value, 1, 0x20);
    SetGuestGprOf(vcpu, GPR_RAX, 1, value);
}

// MOVSXD (63) is Gq, Ed in the tables; without REX.W the processor moves a
// dword (zero-extended) or, under 66, a word, without extending its sign.
void Em_MOVSX_func(DcInstruction* instr)
{
    if (instr->uOpcode == 0x63 && instr->uOpSize != DC_SIZE_64) {
        DcOperand dst = instr->aOperands[0];
        DcOperand src = instr->aOperands[1];
        dst.uSize = src.uSize = (u8)DcSizeFromCode(DC_SZ_V, instr->uOpSize);
        DcArgWrite(&dst, DcArgRead(&src));
        return;
    }
    const DcOperand* src = &instr->aOperands[1];
    DcArgWrite(&instr->aOperands[0], SignExtend(DcArgRead(src), src->uSize));
}

// The word form is Gy, Ez in the tables: its source has 4 bytes unless the
// operand size is 16-bit, and only its low 2 bytes are the source, with or
// without REX.W; its destination has 4 bytes under a 16-bit operand size,
// of which the processor writes 2.
void Em_MOVZX_func(DcInstruction* instr)
{
    DcOperand src = instr->aOperands[1];
    if (src.uSize > 2)
        src.uSize = 2;
    DcOperand dst = instr->aOperands[0];
    if (instr->uOpSize == DC_SIZE_16)
        dst.uSize = 2;
    DcArgWrite(&dst, DcArgRead(&src));
}

} // namespace Mon
