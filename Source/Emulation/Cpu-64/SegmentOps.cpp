#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

// Loading a stale entry from the guest frame and descriptor tables is not
// built yet: the entry is taken as it stands.
void LoadSegRegCache(u32 seg)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[GetCurrentVcpuNumber()];
    cpu->uSegSelLoadedMask |= 1u << seg;
    cpu->uSegDescrLoadedMask |= 1u << seg;
}

u32 GetGuestCpl(u32 vcpu) { return DescrDpl(SegCacheGet(vcpu, SEG_SS)->Descr64[0]); }

} // namespace Mon
