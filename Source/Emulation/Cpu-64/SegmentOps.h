// The guest segment cache of each VCPU: selectors and decoded descriptors
// in MON_STATE_SHARE, made current on demand.
#pragma once

#include "MonTypes.h"
#include "Core/MonitorState.h"

namespace Mon {

// Makes the cache entry of one segment register of the current VCPU current.
void LoadSegRegCache(u32 seg);

// Install a new CS or SS of the current VCPU with this descriptor into the
// segment cache; rpl is the selector's RPL.
void LoadCsDescriptor(u16 selector, const DESCRIPTOR_INFO* descr, u32 rpl);
void LoadSsDescriptor(u16 selector, const DESCRIPTOR_INFO* descr, u32 rpl);

// The cached descriptor of a segment, loaded first when stale.
inline DESCRIPTOR_INFO* SegCacheGet(u32 vcpu, u32 seg)
{
    const EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (MON_UNLIKELY(!(cpu->uSegValidMask & cpu->uSegLoadedMask & (1u << seg))))
        LoadSegRegCache(seg);
    return &MonStateShare[vcpu].aSegRegDescrs[seg];
}

// 64-bit code: long mode active and the L bit of the cached CS.
inline bool GuestIn64BitCode(u32 vcpu)
{
    return (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) && (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT);
}

// The guest CPL: the DPL of the cached SS descriptor.
u32 GetGuestCpl(u32 vcpu);

// Loads a segment register of the current VCPU with the checks of the
// current mode.
void SetSegReg(u32 seg, u16 selector);

// For a segment model that maps native descriptors: loads each native
// segment into the cache and moves those with a null selector to the
// emulated set.
void SregModEmulateNullSels(u32 vcpu, SEG_MODEL* model);
// Copies the cached descriptor of a segment register into the monitor's
// shadow GDT or LDT slot of its selector, DPL set to the compressed ring;
// the remap refreshes it after a segment-model or monitor-GDT change.
void MapSegRegDescriptor(u32 seg);
void RemapSegRegDescriptor(u32 seg);

} // namespace Mon
