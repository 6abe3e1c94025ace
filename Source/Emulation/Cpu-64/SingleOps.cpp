// POPCNT and MOVNTI, handlers of their own outside the media tables.
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/Em_inline.h"

namespace Mon {

constexpr u64 FLAGS_ARITH = 0x8D5;

// Set bits by summing ever wider adjacent fields.
static u64 CountBits(u64 v, u32 size)
{
    v = (v & 0x5555555555555555ull) + ((v & 0xAAAAAAAAAAAAAAAAull) >> 1);
    v = (v & 0x3333333333333333ull) + ((v & 0xCCCCCCCCCCCCCCCCull) >> 2);
    v = (v & 0x0F0F0F0F0F0F0F0Full) + ((v & 0xF0F0F0F0F0F0F0F0ull) >> 4);
    v = (v & 0x00FF00FF00FF00FFull) + ((v & 0xFF00FF00FF00FF00ull) >> 8);
    if (size > 2)
        v = (v & 0x0000FFFF0000FFFFull) + ((v & 0xFFFF0000FFFF0000ull) >> 16);
    if (size == 8)
        v = (v & 0xFFFFFFFFull) + (v >> 32);
    return v & 0xFFFF;
}

void Em_POPCNT_func(DcInstruction* instr)
{
    if ((instr->uRepeat & 0xF) != DC_REP_E) {
        OutputToLog(1, "[Em_POPCNT_func] POPCNT must have F3 prefix -> #UD");
        RaiseException(VEC_UD, 0);
    }
    const DcOperand* src = &instr->aOperands[1];
    const u64 count = CountBits(DcArgRead(src), src->uSize);
    DcArgWrite(&instr->aOperands[0], count);
    SetGuestRflagsMasked(count ? 0 : RFLAGS_ZF, FLAGS_ARITH, GetCurrentVcpuNumber());
}

void Em_MOVNTI_func(DcInstruction* instr)
{
    if (!DcCheckSse(1)) {
        OutputToLog(1, "MOVNTI with sse2 turned off");
        RaiseException(VEC_UD, 0);
    }
    DcArgWrite(&instr->aOperands[0], DcArgRead(&instr->aOperands[1]));
}

} // namespace Mon
