// The instruction printer on the current VCPU: its code mode and the bases
// of the memory operands' segments.
#include "Dc/DcInternal.h"
#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

void DcPrintOperand(const DcInstruction* in, const DcOperand* op, const DcOperandDescriptor* desc, char* text,
                    u32 size)
{
    DcPrintOperandFor(in, g_DcContext[GetCurrentVcpuNumber()].b64BitCode != 0, op, desc, text, size);
}

void DcPrintInstruction(const DcInstruction* in, char* text, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const bool is64 = GuestIn64BitCode(vcpu);
    // The bases the printer shows: those of the memory operands' segments.
    u64 bases[SEG_COUNT] = {};
    for (u32 i = 0; i < in->uOperandCount; i++) {
        const DcOperand* op = &in->aOperands[i];
        if (op->uKind == DC_OPERAND_MEMORY && op->uSegment < SEG_COUNT && !(is64 && op->uSegment <= SEG_DS))
            bases[op->uSegment] = SegCacheGet(vcpu, op->uSegment)->uBase;
    }
    // The printer reads only whether the code is 64-bit.
    DcPrintCode(in, is64 ? DC_CODE_64 : DC_CODE_32, bases, text, size);
}

} // namespace Mon
