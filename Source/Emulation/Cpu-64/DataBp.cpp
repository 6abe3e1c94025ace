// Data breakpoints on emulated accesses. The records are kept by the
// debug-register emulation; a breakpoint takes part while it is enabled in
// the guest's DR7 and loaded natively. All comparisons are in 32 bits, as
// the records hold the low 32 bits of DRn.
#include "Emulation/Cpu-64/DataBp.h"
#include "Core/ExceptionEngine.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"

namespace Mon {

namespace {

constexpr u32 BP_WRITE = 1;
constexpr u32 BP_READ_WRITE = 3;

bool DebuggerAttached(u32 vcpu)
{
    return (VcpuExecFlags[vcpu].uFlags & (VCPU_EXEC_MON_DEBUGGER | VCPU_EXEC_GUEST_DEBUGGER)) != 0;
}

// Breakpoint i watches accesses of this kind.
bool TakesPart(u32 i, u32 kind, u64 dr7)
{
    if (!(dr7 & (3ull << (2 * i))) || !MonState.bIsGuestDRxNative[i])
        return false;
    const u32 type = MonState.aGuestBreakPointInfo[i].uType;
    return type == BP_READ_WRITE || (kind == 1 && type == BP_WRITE);
}

} // namespace

u32 DataBpDeliverPending(u32) { return 0; }
u32 DataBpMergeDr6(u32) { return 0; }

void CheckDataBreakpoints(u64 linear, u32 kind, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (DebuggerAttached(vcpu))
        return;
    const u64 dr7 = g_pRegsVTable->GetDr7(vcpu);
    const u32 x = (u32)linear;
    u32 hits = 0;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        if (!TakesPart(i, kind, dr7))
            continue;
        const u32 a = MonState.aGuestBreakPointInfo[i].uAlignedAddress;
        const u32 l = MonState.aGuestBreakPointInfo[i].uLength;
        if ((a <= x && x < a + l) || (x < a && a < x + size))
            hits |= 1u << i;
    }
    if (hits)
        SetVcpuRequest(vcpu, hits);
}

u32 DataBpClampLength(u64 linear, u32 kind, u32 length)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (DebuggerAttached(vcpu))
        return 0;
    if (!MonState.bIsAnyGuestDRxNative)
        return length;
    const u64 dr7 = g_pRegsVTable->GetDr7(vcpu);
    const u32 x = (u32)linear;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        if (!TakesPart(i, kind, dr7))
            continue;
        const u32 a = MonState.aGuestBreakPointInfo[i].uAlignedAddress;
        const u32 l = MonState.aGuestBreakPointInfo[i].uLength;
        if (a <= x && x < a + l)
            length = 0;
        else if (a > x && a < x + length)
            length = a - x;
    }
    return length;
}

} // namespace Mon
