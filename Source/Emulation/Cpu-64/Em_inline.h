// The instruction handlers' operands: registers (Core/Vcpu/GuestGprs.h) and
// immediates taken here, memory through the decoder's accessors; AH, and
// the operand-size codes in bytes.
#pragma once

#include "MonTypes.h"
#include "Diag.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

// An operand's value, and the write of a result, as DcArgRead and
// DcArgWrite give them, with registers, immediates and memory of up to 8
// bytes taken here for the VCPU at hand.
inline u64 DcArgReadOf(u32 vcpu, const DcOperand* op)
{
    if (op->uKind == DC_OPERAND_REGISTER)
        return GetGuestGprOf(vcpu, op->uReg, op->uSize);
    if (op->uKind == DC_OPERAND_IMMEDIATE)
        return op->bSigned ? op->uSignedValue : op->uValue;
    if (op->uKind == DC_OPERAND_MEMORY && op->uSize <= sizeof(u64)) {
        u64 value = 0;
        ReadSegMemOn(vcpu, op->uSegment, op->uOffset, &value, op->uSize);
        return value;
    }
    return DcArgRead(op);
}
inline void DcArgWriteOf(u32 vcpu, const DcOperand* op, u64 value)
{
    if (op->uKind == DC_OPERAND_REGISTER)
        SetGuestGprOf(vcpu, op->uReg, op->uSize, value);
    else if (op->uKind == DC_OPERAND_MEMORY && op->uSize <= sizeof(u64))
        WriteSegMemOn(vcpu, op->uSegment, op->uOffset, &value, op->uSize);
    else
        DcArgWrite(op, value);
}

// RFLAGS as the instruction being executed found them, and RIP past it:
// the executor reads the registers once per instruction. For a handler's
// reads before it writes either register (a write goes to the register
// table as ever).
inline u64 InstrRflags(u32 vcpu) { return g_DcContext[vcpu].uRflags; }
inline u64 InstrNextRip(u32 vcpu) { return g_DcContext[vcpu].uNextRip; }

// AH, for the instructions that name it whatever their prefixes.
inline u8 GetGuestAh(u32 vcpu) { return (u8)(*GuestGprSlot(vcpu, GPR_RAX) >> 8); }
inline void SetGuestAh(u32 vcpu, u8 value)
{
    u64* slot = GuestGprSlot(vcpu, GPR_RAX);
    *slot = (*slot & ~0xFF00ull) | (u64)value << 8;
}

inline u64 GetGuestGpr(u32 n, u32 width) { return GetGuestGprOf(GetCurrentVcpuNumber(), n, width); }
inline void SetGuestGpr(u32 n, u32 width, u64 value) { SetGuestGprOf(GetCurrentVcpuNumber(), n, width, value); }

} // namespace Mon
