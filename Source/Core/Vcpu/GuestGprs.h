// The guest's general registers in a width, as the instruction handlers,
// the decoder's operand accessors and the exits of the hardware-assisted
// modes read and write them: RAX to R15 in the VCPU's guest register frame
// (RAX in the highest slot, each following register one slot lower), RSP
// through the register access table.
#pragma once

#include "MonTypes.h"
#include "Diag.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Std/Runtime.h"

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

} // namespace Mon
