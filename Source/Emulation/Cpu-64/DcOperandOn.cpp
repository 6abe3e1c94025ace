// The decoder's operands on a VCPU: address registers read from its frame,
// resolution for the current VCPU, and the operand accessors the
// instruction handlers read and write through.
#include "Diag.h"
#include "Dc/DcInternal.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"

#define MON_SOURCE_FILE "Dc\\DcOperand"

namespace Mon {

u64 DcGuestGpr(u32 vcpu, u32 n) { return GuestGprRead(vcpu, n); }

u32 DcResolveOperand(DcInstruction* in, const DcOperandDescriptor* desc, DcOperand* op)
{
    return DcResolveOperandOn(in, desc, op, GetCurrentVcpuNumber());
}

u32 DcResolveOperands(DcInstruction* in) { return DcResolveOperandsOn(in, GetCurrentVcpuNumber()); }

u64 DcArgRead(const DcOperand* op)
{
    switch (op->uKind) {
    case DC_OPERAND_REGISTER:
    case DC_OPERAND_IMMEDIATE:
        return DcArgReadOf(GetCurrentVcpuNumber(), op);
    case DC_OPERAND_MEMORY: {
        // The value holds 8 bytes; wider operands have handlers of their own.
        if (op->uSize > sizeof(u64))
            MON_ABORT("PANIC@77.1");
        u64 value = 0;
        ReadSegMem(op->uSegment, op->uOffset, &value, op->uSize, 0x20);
        return value;
    }
    default:
        MON_ABORT("PANIC@58.3(%u)", op->uKind);
    }
}

u64 DcArgReadSigned(const DcOperand* op)
{
    switch (op->uKind) {
    case DC_OPERAND_REGISTER:
        return GetGuestGprSignedOf(GetCurrentVcpuNumber(), op->uReg, op->uSize);
    case DC_OPERAND_MEMORY:
    case DC_OPERAND_IMMEDIATE:
        return DcArgRead(op);
    default:
        MON_ABORT("PANIC@58.5(%u)", op->uKind);
    }
}

void DcArgWrite(const DcOperand* op, u64 value)
{
    switch (op->uKind) {
    case DC_OPERAND_REGISTER:
        DcArgWriteOf(GetCurrentVcpuNumber(), op, value);
        return;
    case DC_OPERAND_MEMORY:
        if (op->uSize > sizeof(u64))
            MON_ABORT("PANIC@77.3");
        WriteSegMem(op->uSegment, op->uOffset, &value, op->uSize, 0x66);
        return;
    default:
        MON_ABORT("PANIC@58.4(%u)", op->uKind);
    }
}

} // namespace Mon
