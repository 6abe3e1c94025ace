// Least form of OUT: the I/O privilege rule without the TSS permission
// bitmap (a write above IOPL, or from virtual-8086 mode, raises #GP(0)),
// and the debug port as the only port.
#include "Emulation/Cpu-64/PortIo.h"
#include "Core/Diag.h"
#include "Core/ExceptionEngine.h"
#include "Core/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"

namespace Mon {

DebugPortWrites g_DebugPortWrites[MAX_VCPUS];

void Em_OUT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u64 rflags = r->GetRflags(vcpu);
    const u32 iopl = (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT);
    if ((r->GetCr0(vcpu) & CR0_PE) && ((rflags & RFLAGS_VM) || GetGuestCpl(vcpu) > iopl))
        RaiseException(VEC_GP, 0);
    const u16 port = (u16)DcArgRead(&instr->aOperands[0]);
    const u32 size = instr->aOperands[1].uSize;
    const u32 value = (u32)GetGuestGprOf(vcpu, GPR_RAX, size);
    if (port != DEBUG_PORT) {
        OutputToLog(0, "[Em] out to port 0x%x is not emulated yet", port);
        return;
    }
    DebugPortWrites& w = g_DebugPortWrites[vcpu];
    w.uSize = size;
    w.uValue = value;
    w.uCount++;
}

} // namespace Mon
