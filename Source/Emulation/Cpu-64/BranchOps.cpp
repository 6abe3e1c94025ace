#include "Emulation/Cpu-64/BranchOps.h"
#include "Core/ExceptionEngine.h"
#include "Core/Log.h"
#include "Core/RegsVTable.h"
#include "Core/VcpuState.h"

namespace Mon {

void CheckBranchTarget(u64 target, u32 is64, u32 limit)
{
    if (!(g_pRegsVTable->GetCr0(GetCurrentVcpuNumber()) & CR0_PE))
        return;
    if (is64) {
        u64 top = target & 0xFFFF800000000000ull;
        if (top != 0 && top != 0xFFFF800000000000ull) {
            OutputToLog(0, "PANIC@67.2(%p)", (void*)target);
            RaiseException(VEC_GP, 0);
        }
    } else if ((u32)target > limit) {
        OutputToLog(0, "PANIC@67.1(%p,%x)", (void*)target, limit);
        RaiseException(VEC_GP, 0);
    }
}

} // namespace Mon
