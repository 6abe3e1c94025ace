#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Cpu-64/DescrTab.h"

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

// Least form: the real-mode load (base = selector x 16, 64 KB, writable)
// whatever the mode; the protected-mode checks come with the segment
// emulation.
void SetSegReg(u32 seg, u16 selector)
{
    DESCRIPTOR_INFO d = {};
    u64 base = (u64)selector << 4;
    u64 access = seg == SEG_CS ? 0x9B : 0x93;
    d.Descr64[0] = 0xFFFF | (base & 0xFFFFFF) << 16 | access << 40;
    d.uBase = base;
    d.uLimitInBytes = 0xFFFF;
    d.bValid = 1;
    LoadSegDescriptor(seg, selector, &d);
}

void SregModEmulateNullSels(u32 vcpu, SEG_MODEL* model)
{
    if (!(model->uFlags & SEG_MODEL_MAP_NATIVE))
        return;
    for (u32 bits = model->uNativeMask; bits; bits &= bits - 1) {
        u32 seg = (u32)__builtin_ctz(bits);
        SegCacheGet(vcpu, seg);
        if ((MonStateShare[vcpu].aSegRegSels[seg] & 0xFFFC) == 0) {
            model->uNativeMask &= ~(1u << seg);
            model->uEmulateMask |= 1u << seg;
        }
    }
}

// Least form: until the shadow descriptor tables and their mirror exist,
// the guest descriptor goes into the same slot of each of the VCPU's
// monitor tables, so that whichever monitor GDT the VCPU switches to holds
// it. The monitor's own descriptors at the top of each table are never a
// guest's.
void MapSegRegDescriptor(u32 seg)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u16 sel = MonStateShare[vcpu].aSegRegSels[seg];
    u32 index = sel >> 3;
    if (index >= MON_DESCR_FIRST_INDEX || (sel & 0xFFFC) == 0)
        return;
    u32 ring = 3;
    if (!MonState.Param.uReRingComp) {
        u32 cpl = GetGuestCpl(vcpu);
        ring = cpl < 1 ? 1 : cpl;
    }
    u64 shadow = (SegCacheGet(vcpu, seg)->Descr64[0] & ~DESCR_DPL_MASK) | (u64)ring << 45;
    DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    for (MonDescrTables& t : dts->aMonTables)
        ((sel & 4) ? t.pLdt : t.pGdt)[index] = shadow;
}

void RemapSegRegDescriptor(u32 seg) { MapSegRegDescriptor(seg); }

} // namespace Mon
