// The guest's general registers as the instruction handlers and the
// decoder's operand accessors read and write them in a width: RAX to R15 in
// the VCPU's guest register frame (RAX in the highest slot, each following
// register one slot lower), RSP through the register access table.
#pragma once

#include "MonTypes.h"
#include "Core/Diag/Diag.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

constexpr const char* EM_INLINE_SOURCE = "Emulation\\Cpu-64\\Em_inline";

enum GuestGprIndex : u32 {
    GPR_RAX = 0,
    GPR_RCX = 1,
    GPR_RDX = 2,
    GPR_RBX = 3,
    GPR_RSP = 4,
    GPR_RBP = 5,
    GPR_RSI = 6,
    GPR_RDI = 7,
};

// The low width bytes of a value, as a mask; and a value of width bytes
// sign-extended to 64 bits.
inline u64 WidthMask(u32 width) { return width == 8 ? ~0ull : (1ull << (width * 8)) - 1; }
inline u64 SignExtend(u64 value, u32 width)
{
    const u32 shift = 64 - width * 8;
    return (u64)((i64)(value << shift) >> shift);
}

inline u64* GuestGprSlot(u32 vcpu, u32 n)
{
    u8* frame = (u8*)MonState.Vcpu[vcpu].pGuestFrame;
    return (u64*)(frame + __builtin_offsetof(GuestSwitchStack, uEax) - n * sizeof(u64));
}

// The whole register.
inline u64 GuestGprRead(u32 vcpu, u32 n)
{
    return n == GPR_RSP ? g_pRegsVTable->GetRsp(vcpu) : *GuestGprSlot(vcpu, n);
}

// RSP is recorded in the register cache before its first change, so that a
// fault later in the instruction restores it.
inline void GuestGprWrite(u32 vcpu, u32 n, u64 value)
{
    if (n == GPR_RSP) {
        RegCacheLoadRsp(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
        g_pRegsVTable->SetRsp(vcpu, value);
    } else {
        *GuestGprSlot(vcpu, n) = value;
    }
}

// Byte registers 4-7 are AH, CH, DH and BH unless the instruction being
// executed has a REX prefix.
inline bool GuestGprIsHighByte(u32 vcpu, u32 n)
{
    if (n < 4 || n > 7)
        return false;
    const DcInstruction* instr = g_DcContext[vcpu].pCurInstr;
    return !instr || !instr->uRex;
}

// Register n in a width of 1, 2, 4 or 8 bytes, zero-extended.
inline u64 GetGuestGprOf(u32 vcpu, u32 n, u32 width)
{
    switch (width) {
    case 1:
        if (GuestGprIsHighByte(vcpu, n))
            return (*GuestGprSlot(vcpu, n - 4) >> 8) & 0xFF;
        return GuestGprRead(vcpu, n) & 0xFF;
    case 2: return GuestGprRead(vcpu, n) & 0xFFFF;
    case 4: return GuestGprRead(vcpu, n) & 0xFFFFFFFF;
    case 8: return GuestGprRead(vcpu, n);
    default: AbortRaw(EM_INLINE_SOURCE, __LINE__, "PANIC@77.1");
    }
}

// The same, sign-extended to 64 bits.
inline u64 GetGuestGprSignedOf(u32 vcpu, u32 n, u32 width) { return SignExtend(GetGuestGprOf(vcpu, n, width), width); }

// Writes the low width bytes of value: 1 and 2 bytes replace only those
// bytes, 8 the whole register; 4 bytes zero-extend in 64-bit code and
// replace only bits 31:0 elsewhere.
inline void SetGuestGprOf(u32 vcpu, u32 n, u32 width, u64 value)
{
    switch (width) {
    case 1:
        if (GuestGprIsHighByte(vcpu, n)) {
            u64* slot = GuestGprSlot(vcpu, n - 4);
            *slot = (*slot & ~0xFF00ull) | (value & 0xFF) << 8;
        } else {
            GuestGprWrite(vcpu, n, (GuestGprRead(vcpu, n) & ~0xFFull) | (value & 0xFF));
        }
        return;
    case 2:
        GuestGprWrite(vcpu, n, (GuestGprRead(vcpu, n) & ~0xFFFFull) | (value & 0xFFFF));
        return;
    case 4:
        if (GuestIn64BitCode(vcpu))
            GuestGprWrite(vcpu, n, value & 0xFFFFFFFF);
        else
            GuestGprWrite(vcpu, n, (GuestGprRead(vcpu, n) & ~0xFFFFFFFFull) | (value & 0xFFFFFFFF));
        return;
    case 8:
        GuestGprWrite(vcpu, n, value);
        return;
    default:
        AbortRaw(EM_INLINE_SOURCE, __LINE__, "PANIC@77.3");
    }
}

// An operand's value, and the write of a result, with register operands and
// immediates taken here and memory through DcArgRead and DcArgWrite.
inline u64 DcArgReadOf(u32 vcpu, const DcOperand* op)
{
    if (op->uKind == DC_OPERAND_REGISTER)
        return GetGuestGprOf(vcpu, op->uReg, op->uSize);
    if (op->uKind == DC_OPERAND_IMMEDIATE)
        return op->bSigned ? op->uSignedValue : op->uValue;
    return DcArgRead(op);
}
inline void DcArgWriteOf(u32 vcpu, const DcOperand* op, u64 value)
{
    if (op->uKind == DC_OPERAND_REGISTER)
        SetGuestGprOf(vcpu, op->uReg, op->uSize, value);
    else
        DcArgWrite(op, value);
}

// AH, for the instructions that name it whatever their prefixes.
inline u8 GetGuestAh(u32 vcpu) { return (u8)(*GuestGprSlot(vcpu, GPR_RAX) >> 8); }
inline void SetGuestAh(u32 vcpu, u8 value)
{
    u64* slot = GuestGprSlot(vcpu, GPR_RAX);
    *slot = (*slot & ~0xFF00ull) | (u64)value << 8;
}

inline u64 GetGuestGpr(u32 n, u32 width) { return GetGuestGprOf(GetCurrentVcpuNumber(), n, width); }
inline void SetGuestGpr(u32 n, u32 width, u64 value) { SetGuestGprOf(GetCurrentVcpuNumber(), n, width, value); }

// Bytes of an address-size or operand-size code (16-, 32-, 64-bit).
inline u32 DcCodeBytes(u32 sizeCode) { return sizeCode == DC_SIZE_16 ? 2 : sizeCode == DC_SIZE_32 ? 4 : 8; }

} // namespace Mon
