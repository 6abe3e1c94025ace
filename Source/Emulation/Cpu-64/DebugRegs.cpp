// MOV to and from the guest's debug registers: general detect, the DR4 and
// DR5 aliases, the fixed bits of DR6 and DR7; every accepted write rebuilds
// the data breakpoints the monitor checks and loads.
#include "Emulation/Cpu-64/DebugRegs.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/ControlOps.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\ControlOps"

namespace Mon {

namespace {

constexpr u64 DR7_GD = 0x2000;
// DR6 bits that a write carries over from the register's present value. Bits 0 to 3, 12 and 13 to
// 15 are left out, so bit 12 reads back as zero after a write.
constexpr u64 DR6_KEPT = 0xFFFF0FF0;
constexpr u64 DR6_WRITABLE = 0xE00F;       // B0-B3, BD, BS, BT
constexpr u64 DR7_FIXED_ONE = 0x400;
// Clears bits 12, 14 and 15 but keeps bit 13 (GD), so a guest can still arm general detect.
constexpr u64 DR7_CLEARED_AFTER_486 = 0xFFFF2FFF;

// Reads and writes both come through here before anything else, so with GD set even an access to
// DR4 or DR5 is tested for general detect first. The DR7 mask can double as the exception's
// argument because BD in DR6 is also bit 13.
void GeneralDetect(u32 vcpu)
{
    if (g_pRegsVTable->GetDr7(vcpu) & DR7_GD)
        RaiseDebugException(vcpu, (u32)DR7_GD);
}

// With CR4.DE, DR4 and DR5 do not exist.
void CheckAlias(u32 vcpu, u32 n, bool write)
{
    if ((n != 4 && n != 5) || !(g_pRegsVTable->GetCr4(vcpu) & CR4_DE))
        return;
    if (LogLevelOn(1)) {
        if (write)
            OutputToLog(1, "[MovToDr]\t\tDR%u -> EXCEPTION_UD.", n);
        else
            OutputToLog(1, "[MovFromDr]\t\tDR%u -> EXCEPTION_UD.", n);
    }
    RaiseException(VEC_UD, 0);
}

// Each breakpoint i has its R/W field at bit 16 + 4i and its LEN field at 18 + 4i. R/W 0 means
// execution, which requires LEN 0: 0xC0000 gives breakpoint 0 R/W 0 with LEN 3 and is refused,
// while 0xD0000 (R/W 1) passes. The enable bits play no part.
bool ExecuteBreakpointWithLength(u64 dr7)
{
    for (u32 i = 0; i < 4; i++)
        if (((dr7 >> (16 + 4 * i)) & 3) == 0 && ((dr7 >> (18 + 4 * i)) & 3) != 0)
            return true;
    return false;
}

void WriteDr7(u32 vcpu, u64 value)
{
    // Tested on the raw value before DR7 is touched, so a refused write leaves the old breakpoints
    // in force.
    if (ExecuteBreakpointWithLength(value)) {
        OutputToLog(0, "PANIC@68.10(0x%08x)", (u32)value);
        RaiseException(VEC_GP, 0);
    }
    if (MonState.CpuFeatures.uFamily > 4)
        value &= DR7_CLEARED_AFTER_486;
    // Bit 10 reads as one whatever was written: 0xF000 on a family above 4 is stored as 0x2400.
    g_pRegsVTable->SetDr7(vcpu, value | DR7_FIXED_ONE);
}

} // namespace

void MovToDr(u32 n, u64 value, u32 vcpu)
{
    GeneralDetect(vcpu);
    const RegsVTable* r = g_pRegsVTable;
    CheckAlias(vcpu, n, true);
    switch (n) {
    case 0: r->SetDr0(vcpu, value); break;
    case 1: r->SetDr1(vcpu, value); break;
    case 2: r->SetDr2(vcpu, value); break;
    case 3: r->SetDr3(vcpu, value); break;
    case 4:
    // For example, 0x4001 written over 0xFFFF0FF0 gives 0xFFFF4FF1.
    case 6: r->SetDr6(vcpu, (r->GetDr6(vcpu) & DR6_KEPT) | (value & DR6_WRITABLE)); break;
    case 5:
    case 7: WriteDr7(vcpu, value); break;
    default:
        OutputToLog(0, "PANIC@68.11(%x)", n);
        RaiseException(VEC_GP, 0);
    }
    // Reached only when no exception was raised, since RaiseException does not return. The rebuild
    // comes before the load so that the load works from the new values.
    DataBpUpdate();
    DataBpLoadNative();
}

u64 MovFromDr(u32 n, u32 vcpu)
{
    GeneralDetect(vcpu);
    const RegsVTable* r = g_pRegsVTable;
    CheckAlias(vcpu, n, false);
    switch (n) {
    case 0: return r->GetDr0(vcpu);
    case 1: return r->GetDr1(vcpu);
    case 2: return r->GetDr2(vcpu);
    case 3: return r->GetDr3(vcpu);
    case 4:
    case 6: return r->GetDr6(vcpu);
    case 5:
    case 7: return r->GetDr7(vcpu);
    default:
        OutputToLog(0, "PANIC@68.12(%x)", n);
        // No value is returned after this, which is sound only because RaiseException leaves the
        // handler.
        RaiseException(VEC_GP, 0);
    }
}

void MovDr(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 width = SystemMoveWidth(instr, vcpu, true);
    const DcOperand* dst = &instr->aOperands[0];
    const DcOperand* src = &instr->aOperands[1];
    if (dst->uRegClass == DC_REG_DEBUG) {
        MovToDr(dst->uReg, GetGuestGprOf(vcpu, src->uReg, width), vcpu);
        return;
    }
    // The debug register is read before the general register is written, so a fault in the read
    // leaves the destination unchanged.
    SetGuestGprOf(vcpu, dst->uReg, width, MovFromDr(src->uReg, vcpu));
}

} // namespace Mon
