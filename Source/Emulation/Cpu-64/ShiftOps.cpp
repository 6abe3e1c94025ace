// Shift and rotate instructions: the host shifts or rotates the operand at
// its width with the guest's arithmetic flags loaded, so that the flags a
// count leaves unchanged or undefined come out as the processor has them.
#include "Core/MonitorMisc.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmHostOps.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

namespace {

// With a masked count of 0 the processor still accesses a memory
// destination, with the segment's and the page's write checks, and faults
// as for any other count. The operand is read with the segment's write
// check and compare-exchanged with itself for the page's: a fault comes
// out as the processor's, and nothing changes, not even a value another
// agent stored in between.
void AccessUnchanged(const DcOperand* dst)
{
    u64 value = 0;
    ReadSegMemForWrite(dst->uSegment, dst->uOffset, &value, dst->uSize);
    const u64 unchanged = value;
    CmpXchgSegMemRmw(&value, dst->uSize, &unchanged);
}

// A masked count of 0 changes no flag and no memory; only a 32-bit
// register in 64-bit code is written, with its own value, so that its upper
// half is cleared as the processor clears it. Memory destinations have no
// locked form; the flags change only after the write.
void Shift(DcInstruction* instr, u32 op, u32 countOperand)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    const u32 size = dst->uSize;
    const u32 count = (u32)DcArgRead(&instr->aOperands[countOperand]) & (size == 8 ? 0x3F : 0x1F);
    if (count == 0) {
        if (dst->uKind == DC_OPERAND_MEMORY)
            AccessUnchanged(dst);
        else if (size == 4 && GuestIn64BitCode(vcpu))
            DcArgWrite(dst, DcArgRead(dst));
        return;
    }
    CallRegFrame frame = {};
    frame.uRax = DcArgRead(dst);
    if (countOperand == 2)
        frame.uRbx = DcArgRead(&instr->aOperands[1]);
    frame.uRcx = count;
    const u64 before = InstrRflags(vcpu);
    EmHostRun(op, size, before, &frame);
    DcArgWrite(dst, frame.uRax);
    SetGuestRflagsMaskedFrom(before, frame.uRflags, EM_FLAGS_ARITH, vcpu);
}

} // namespace

void Em_ROL_func(DcInstruction* instr) { Shift(instr, EMH_ROL, 1); }
void Em_ROR_func(DcInstruction* instr) { Shift(instr, EMH_ROR, 1); }
void Em_RCL_func(DcInstruction* instr) { Shift(instr, EMH_RCL, 1); }
void Em_RCR_func(DcInstruction* instr) { Shift(instr, EMH_RCR, 1); }
void Em_SHL_func(DcInstruction* instr) { Shift(instr, EMH_SHL, 1); }
void Em_SAL_func(DcInstruction* instr) { Shift(instr, EMH_SHL, 1); }
void Em_SHR_func(DcInstruction* instr) { Shift(instr, EMH_SHR, 1); }
void Em_SAR_func(DcInstruction* instr) { Shift(instr, EMH_SAR, 1); }
void Em_SHLD_func(DcInstruction* instr) { Shift(instr, EMH_SHLD, 2); }
void Em_SHRD_func(DcInstruction* instr) { Shift(instr, EMH_SHRD, 2); }

} // namespace Mon
