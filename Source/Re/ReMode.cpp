// Admission of the translator.
#include "Re/ReMode.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Re/ReCache.h"

namespace Mon {

u32 g_uReTranslate;

// Real-address, 16-bit and 32-bit protected-mode code of VCPU 0 outside
// virtual-8086 mode, on hosts the translator may use.
u32 ReCanRun()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!g_uReTranslate || vcpu != 0 || !ReUsable())
        return 0;
    if ((MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) || (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM))
        return 0;
    return (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT) == 0;
}

} // namespace Mon
