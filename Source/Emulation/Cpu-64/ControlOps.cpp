// Least forms of the control-register writes and of MOV CR: CR0 and CR3
// are written by their rules; a move to another control register is not
// emulated yet and changes nothing.
#include "Emulation/Cpu-64/ControlOps.h"
#include "Core/Diag.h"
#include "Core/ExceptionEngine.h"
#include "Core/ModeControl.h"
#include "Core/MonitorState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/RegsVTable.h"
#include "Hw.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"

namespace Mon {

namespace {

constexpr u64 CR0_WRITABLE = 0xE005003F;   // PE MP EM TS ET NE WP AM NW CD PG

} // namespace

void SetGuestCr0(u32 vcpu, u64 value)
{
    if (value > 0xFFFFFFFF)
        RaiseException(VEC_GP, 0);
    const RegsVTable* r = g_pRegsVTable;
    const u64 next = (value & CR0_WRITABLE) | CR0_ET;
    const u64 changed = r->GetCr0(vcpu) ^ next;
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    u32& req = MonState.Vcpu[vcpu].uModeCheckReq;
    if (changed & CR0_PG) {
        if ((next & CR0_PG) && (cpu->Efer & EFER_LME)) {
            if (!(r->GetCr4(vcpu) & CR4_PAE))
                RaiseException(VEC_GP, 0);
            cpu->Efer |= EFER_LMA;
        } else if (cpu->Efer & EFER_LME) {
            cpu->Efer &= ~EFER_LMA;
        }
        req |= MODE_CHECK_RECOMPUTE | MODE_CHECK_RESYNC_ROOT;
    }
    if (changed & CR0_PE)
        req |= MODE_CHECK_RECOMPUTE;
    if (changed & CR0_WP)
        req |= MODE_CHECK_RESYNC_ROOT;
    r->SetCr0(vcpu, next);
    SetGuestPagingMode(vcpu);
}

void SetGuestCr3(u64 value, u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    if (r->GetCr0(vcpu) & CR0_PG) {
        MonState.Emulate.Cpu[vcpu].uPrevCr3 = r->GetCr3(vcpu);
        MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_CR3_LOADED;
    }
    r->SetCr3(vcpu, value);
    SetGuestPagingMode(vcpu);
}

// In 64-bit code the move is always 64 bits wide; elsewhere 32.
void Em_MOVCR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u32 width = GuestIn64BitCode(vcpu) ? 8 : 4;
    const DcOperand* dst = &instr->aOperands[0];
    const DcOperand* src = &instr->aOperands[1];
    if (dst->uRegClass == DC_REG_CONTROL) {
        const u64 value = GetGuestGprOf(vcpu, src->uReg, width);
        switch (dst->uReg) {
        case 0: SetGuestCr0(vcpu, value); return;
        case 2: r->SetCr2(vcpu, value); return;
        case 3: SetGuestCr3(value, vcpu); return;
        default: OutputToLog(0, "[Em] mov to cr%u is not emulated yet", dst->uReg); return;
        }
    }
    u64 value;
    switch (src->uReg) {
    case 0: value = r->GetCr0(vcpu); break;
    case 2: value = r->GetCr2(vcpu); break;
    case 3: value = r->GetCr3(vcpu); break;
    case 4: value = r->GetCr4(vcpu); break;
    default: RaiseException(VEC_GP, 0);
    }
    SetGuestGprOf(vcpu, dst->uReg, width, value);
}

} // namespace Mon
