// The guest's control registers: the write rules of CR0, CR3, CR4 and CR8
// and what a write changes inside the monitor (long-mode activation, the
// mode and paging re-checks, the paging-mode descriptor, the host FPU
// bits), and the instructions that read and write them.
#include "Emulation/Cpu-64/ControlOps.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostCpuState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Hw.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Vcpu/FpuState.h"

// Emulated MOV CR instructions are routed by register number through SetGuestCr and GetGuestCr,
// while LMSW and CLTS build a full CR0 value and take the same SetGuestCr0 path. The CR0 and CR4
// writers test the value before storing anything, compare it with the current register, and
// collect in uModeCheckReq the mode and paging work the change calls for. The register is stored
// through g_pRegsVTable, and SetGuestPagingMode runs after that, as it is handed only the VCPU and
// not the new value.
#define MON_SOURCE_FILE "Emulation\\Cpu-64\\ControlOps"

namespace Mon {

namespace {

constexpr u64 CR0_WRITABLE = 0xE005003F;   // PE MP EM TS ET NE WP AM NW CD PG
// A change to one of these bits makes SetGuestCr0 refresh the host's CR0 as well.
constexpr u64 CR0_FPU_BITS = 0x3E;         // MP EM TS ET NE
constexpr u64 CR8_MAX = 15;

bool HwAssistedVcpu(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) != 0; }

// LMA lives in the emulated EFER and, for a hardware-assisted VCPU, also in the back end's copy,
// so both are updated together.
void SetEferLma(u32 vcpu, EMULATED_CPU_STATE* cpu, bool on)
{
    if (on)
        cpu->Efer |= EFER_LMA;
    else
        cpu->Efer &= ~EFER_LMA;
    if (HwAssistedVcpu(vcpu))
        g_HvtOps->SetGuestEfer(vcpu, cpu->Efer);
}

} // namespace

u32 SystemMoveWidth(const DcInstruction* instr, u32 vcpu, bool debugRegister)
{
    if (!GuestIn64BitCode(vcpu))
        return 4;
    // The prefixes change nothing: the move is 8 bytes wide in 64-bit code.
    if (instr->uPrefixes & (DC_PFX_OPSIZE | DC_PFX_ADDRSIZE)) {
        if (debugRegister)
            OutputToLog(0, "[MovDr] 66/67 prefix!");
        else
            OutputToLog(0, "[MovCr] 66/67 prefix!");
    }
    return 8;
}

// The code after each RaiseException relies on control not coming back, which is how a refused
// value leaves CR0 and EFER untouched.
void SetGuestCr0(u32 vcpu, u64 value)
{
    if (value > 0xFFFFFFFF)
        RaiseException(VEC_GP, 0);
    const RegsVTable* r = g_pRegsVTable;
    // Bits outside the writable set are dropped without a fault and ET always reads as one:
    // 0x80000041 is stored as 0x80000011.
    const u64 next = (value & CR0_WRITABLE) | CR0_ET;
    const u64 changed = r->GetCr0(vcpu) ^ next;
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    u32& req = MonState.Vcpu[vcpu].uModeCheckReq;
    if (changed & CR0_PG) {
        if ((next & CR0_PG) && (cpu->Efer & EFER_LME)) {
            // Turning paging on with LME set activates long mode, which needs PAE. The test stands
            // before SetEferLma so that a #GP does not leave LMA set with paging still off.
            if (!(r->GetCr4(vcpu) & CR4_PAE))
                RaiseException(VEC_GP, 0);
            SetEferLma(vcpu, cpu, true);
            req |= MODE_CHECK_RECOMPUTE;
        } else if (cpu->Efer & EFER_LME) {
            // With LME set, this branch is reached only when PG is being cleared, so it is the way
            // out of long mode.
            SetEferLma(vcpu, cpu, false);
            req |= MODE_CHECK_RECOMPUTE;
        }
        req |= MODE_CHECK_RESYNC_ROOT;
    }
    if (changed & CR0_PE)
        req |= MODE_CHECK_RECOMPUTE;
    // WP decides whether supervisor writes obey read-only pages, so a change alters what existing
    // translations permit.
    if (changed & CR0_WP)
        req |= MODE_CHECK_RESYNC_ROOT;
    r->SetCr0(vcpu, next);
    SetGuestPagingMode(vcpu);
    if (changed & CR0_FPU_BITS) {
        IrqOffRegion region;
        IrqOffRegionBegin(&region, "SetGuestCr0", __LINE__);
        FpuUpdateHostCr0(1);
        IrqOffRegionEnd(&region);
    }
}

// With paging on, the old CR3 is saved and a reload is requested even when the value is the same,
// because rewriting CR3 is how a guest flushes its TLB.
void SetGuestCr3(u64 value, u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    const u64 current = r->GetCr3(vcpu);
    if (r->GetCr0(vcpu) & CR0_PG) {
        MonState.Emulate.Cpu[vcpu].uPrevCr3 = current;
        MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_CR3_LOADED;
    }
    PerfVcpuCounters& counters = PerfVcpu(vcpu);
    PerfCountInc(counters.pCr3Write);
    // A rewrite of the same value counts as a TLB flush, a different one as an address-space
    // change.
    PerfCountInc(value == current ? counters.pCr3FlushTlb : counters.pCr3Change);
    r->SetCr3(vcpu, value);
    SetGuestPagingMode(vcpu);
}

void SetGuestCr4(u64 value, u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    const EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    // CR4_MASK holds the bits that are refused, not those allowed. PAE cannot be cleared while
    // long mode is active: with LMA set, a value of 0 raises #GP.
    if ((value & MonState.CpuFeatures.Masks.CR4_MASK) || ((cpu->Efer & EFER_LMA) && !(value & CR4_PAE)))
        RaiseException(VEC_GP, 0);
    const u64 changed = r->GetCr4(vcpu) ^ value;
    u32& req = MonState.Vcpu[vcpu].uModeCheckReq;
    // Toggling PGE asks for a root flush, whereas PSE and PAE change how page tables are read and
    // ask for a resync.
    if (changed & CR4_PGE)
        req |= MODE_CHECK_FLUSH_ROOT;
    if (changed & (CR4_PSE | CR4_PAE))
        req |= MODE_CHECK_RESYNC_ROOT;
    r->SetCr4(vcpu, value);
    SetGuestPagingMode(vcpu);
}

void SetGuestCr(u32 n, u64 value, u32 vcpu)
{
    switch (n) {
    case 0: SetGuestCr0(vcpu, value); return;
    case 2: g_pRegsVTable->SetCr2(vcpu, value); return;
    case 3: SetGuestCr3(value, vcpu); return;
    case 4: SetGuestCr4(value, vcpu); return;
    case 8:
        if (value > CR8_MAX) {
            if (LogLevelOn(1))
                OutputToLog(1, "[Mov Cr8] invalid value=0x%x", (u32)value);
            RaiseException(VEC_GP, 0);
        }
        // CR8 is the upper four bits of the task priority: writing 9 sets TPR to 0x90. GetGuestCr
        // shifts the other way, so a TPR of 0x93 reads as 9.
        APICSetTpr(vcpu, (u32)(value << 4) & 0xFF);
        return;
    default:
        OutputToLog(0, "[SetGuestCr] Not support writing to CR%u.", n);
        RaiseException(VEC_UD, 0);
    }
}

u64 GetGuestCr(u32 n, u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    switch (n) {
    case 0: return r->GetCr0(vcpu);
    case 2: return r->GetCr2(vcpu);
    case 3: PerfCountInc(PerfVcpu(vcpu).pCr3Read); return r->GetCr3(vcpu);
    case 4: return r->GetCr4(vcpu);
    case 8: return APICGetTpr(vcpu) >> 4;
    // CR1, CR5 to CR7 and CR9 and up are reserved: the processor raises #UD.
    default: RaiseException(VEC_UD, 0);
    }
}

void Em_MOVCR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // The LOCK form that names CR8 on some processors is not offered.
    if (instr->uLock & DC_LOCK_PREFIX)
        RaiseException(VEC_UD, 0);
    const u32 width = SystemMoveWidth(instr, vcpu, false);
    const DcOperand* dst = &instr->aOperands[0];
    const DcOperand* src = &instr->aOperands[1];
    // The class of the destination operand gives the direction; if it is not a control register,
    // the source is the one being read.
    if (dst->uRegClass == DC_REG_CONTROL) {
        SetGuestCr(dst->uReg, GetGuestGprOf(vcpu, src->uReg, width), vcpu);
        return;
    }
    SetGuestGprOf(vcpu, dst->uReg, width, GetGuestCr(src->uReg, vcpu));
}

void Em_SMSW_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    const DcOperand* dst = &instr->aOperands[0];
    // A register destination takes CR0 at the operand's width, but a memory destination gets 16
    // bits whatever the operand size.
    if (dst->uKind == DC_OPERAND_REGISTER) {
        SetGuestGprOf(vcpu, dst->uReg, dst->uSize, cr0);
        return;
    }
    const u16 msw = (u16)cr0;
    WriteSegMem(dst->uSegment, dst->uOffset, &msw, sizeof msw);
}

void Em_LMSW_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 w = DcArgRead(&instr->aOperands[0]) & 0xFFFF;
    // PE stays out of the cleared bits, so LMSW can set it but not clear it. With CR0 at
    // 0x80000013 and an operand of 8, the result is 0x80000019: MP goes, TS comes, PE stays.
    SetGuestCr0(vcpu, (g_pRegsVTable->GetCr0(vcpu) & ~0xEull) | (w & 0xF));
}

void Em_CLTS_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    // When TS is already clear there is nothing to change, and the whole CR0 write path is
    // skipped.
    if (cr0 & CR0_TS)
        SetGuestCr0(vcpu, cr0 & ~CR0_TS);
}

} // namespace Mon
