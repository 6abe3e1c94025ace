// The guest's general registers as instruction handlers read and write
// them in a width: RAX to R15 in the VCPU's register frame, RSP through the
// register access table.
#pragma once

#include "MonTypes.h"
#include "Core/Abort.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

constexpr u32 GPR_RSP = 4;

// Register n of the frame: RAX in the highest slot, each following register
// number one slot lower.
inline u64* GuestGprSlot(u32 vcpu, u32 n)
{
    u8* frame = (u8*)MonState.Vcpu[vcpu].pGuestFrame;
    return (u64*)(frame + __builtin_offsetof(GuestSwitchStack, uEax) - n * sizeof(u64));
}

inline u64 GuestGprRead(u32 vcpu, u32 n) { return n == GPR_RSP ? g_pRegsVTable->GetRsp(vcpu) : *GuestGprSlot(vcpu, n); }

// Writing RSP records its old value for the rollback of the instruction.
inline void GuestGprWrite(u32 vcpu, u32 n, u64 value)
{
    if (n == GPR_RSP) {
        RegCacheLoadRsp(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
        g_pRegsVTable->SetRsp(vcpu, value);
    } else {
        *GuestGprSlot(vcpu, n) = value;
    }
}

// Byte registers 4-7 are AH, CH, DH and BH unless the instruction has REX.
inline bool GuestGprIsHighByte(u32 vcpu, u32 n)
{
    const DcInstruction* instr = g_DcContext[vcpu].pCurInstr;
    return n >= 4 && n < 8 && !(instr && instr->uRex);
}

// Register n (0-15) in 1, 2, 4 or 8 bytes.
inline u64 GetGuestGpr(u32 n, u32 width)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    switch (width) {
    case 1:
        if (GuestGprIsHighByte(vcpu, n))
            return (GuestGprRead(vcpu, n - 4) >> 8) & 0xFF;
        return GuestGprRead(vcpu, n) & 0xFF;
    case 2:
        return GuestGprRead(vcpu, n) & 0xFFFF;
    case 4:
        return GuestGprRead(vcpu, n) & 0xFFFFFFFF;
    case 8:
        return GuestGprRead(vcpu, n);
    default:
        AbortRaw("Emulation\\Cpu-64\\Em_inline", __LINE__, "PANIC@77.1");
    }
}

// Writes register n in a width: 1 and 2 bytes replace only those bytes; 4
// bytes zero-extend in 64-bit code and replace bits 31:0 otherwise.
inline void SetGuestGpr(u32 n, u32 width, u64 value)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    switch (width) {
    case 1:
        if (GuestGprIsHighByte(vcpu, n))
            GuestGprWrite(vcpu, n - 4, (GuestGprRead(vcpu, n - 4) & ~0xFF00ull) | (value & 0xFF) << 8);
        else
            GuestGprWrite(vcpu, n, (GuestGprRead(vcpu, n) & ~0xFFull) | (value & 0xFF));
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
        AbortRaw("Emulation\\Cpu-64\\Em_inline", __LINE__, "PANIC@77.3");
    }
}

} // namespace Mon
