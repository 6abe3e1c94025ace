#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

// Loading a stale entry from the guest frame and descriptor tables is not
// built yet: the entry is taken as it stands.
void LoadSegRegCache(u32 seg)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[GetCurrentVcpuNumber()];
    cpu->uSegValidMask |= 1u << seg;
    cpu->uSegLoadedMask |= 1u << seg;
}

// Least form: the descriptor is taken as given; the privilege checks and
// the mode-dependent side effects come with the segment emulation.
static void LoadSegDescriptor(u32 seg, u16 selector, const DESCRIPTOR_INFO* descr)
{
    u32 vcpu = GetCurrentVcpuNumber();
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    share->aSegRegSels[seg] = selector;
    share->aSegRegDescrs[seg] = *descr;
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    cpu->uSegValidMask |= 1u << seg;
    cpu->uSegLoadedMask |= 1u << seg;
    cpu->uSegChangedMask |= 1u << seg;
}

void LoadCsDescriptor(u16 selector, const DESCRIPTOR_INFO* descr, u32) { LoadSegDescriptor(SEG_CS, selector, descr); }
void LoadSsDescriptor(u16 selector, const DESCRIPTOR_INFO* descr, u32) { LoadSegDescriptor(SEG_SS, selector, descr); }

u32 GetGuestCpl(u32 vcpu) { return DescrDpl(SegCacheGet(vcpu, SEG_SS)->Descr64[0]); }

} // namespace Mon
