// Admission of the translator, and least forms until translation itself
// exists: nothing is translated.
#include "Re/ReMode.h"
#include "Core/MonitorState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Re/ReCache.h"

namespace Mon {

// Real-address, 16-bit and 32-bit protected-mode code of VCPU 0 outside
// virtual-8086 mode, on hosts the translator may use.
u32 ReRulesAdmit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (vcpu != 0 || !ReUsable())
        return 0;
    if ((MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) || (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM))
        return 0;
    return (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT) == 0;
}

// No block is translated yet: a VCPU the rules admit would only have every
// instruction emulated through the translator's entry, so it stays with the
// emulator until translation exists.
u32 ReCanRun() { return RE_TRANSLATES_BLOCKS && ReRulesAdmit(); }

const ReTranslation* ReGetTranslation(u32, u64*) { return nullptr; }
u64 ReCacheSegmentBase(u64) { return 0; }
void ReDumpBlockExit(const ReTranslation*) {}

} // namespace Mon
