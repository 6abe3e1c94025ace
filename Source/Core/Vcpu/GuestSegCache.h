// The guest segment cache as the monitor reads it: the cached descriptors
// of the current mode, the guest's CPL and code size, and the bits of a raw
// descriptor. The cache is filled by the emulator's segment loads.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonStateShare.h"

namespace Mon {

// Bits of the raw 8-byte descriptor; DESCR_PRESENT and DESCR_DPL_MASK are
// with the monitor's descriptor tables (DescrTabState.h).
constexpr u64 DESCR_ACCESSED = 1ull << 40;
constexpr u64 DESCR_S = 1ull << 44;
constexpr u64 DESCR_G = 1ull << 55;
inline u32 DescrAccess(u64 descr) { return (u32)(descr >> 40) & 0xFF; }

// Types of system descriptors (S clear).
enum SystemType : u32 {
    SYS_TSS16_AVAILABLE = 1,
    SYS_LDT = 2,
    SYS_TSS16_BUSY = 3,
    SYS_TSS_AVAILABLE = 9,
    SYS_TSS_BUSY = 11,
    SYS_CALL_GATE = 12,
};
inline u32 DescrType(u64 descr) { return (u32)(descr >> 40) & 0xF; }

// Makes the cache entry of one segment register of the current VCPU current.
void LoadSegRegCache(u32 seg);

// The cached descriptor of a segment, loaded first when stale.
inline DESCRIPTOR_INFO* SegCacheGet(u32 vcpu, u32 seg)
{
    const EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (MON_UNLIKELY(!(cpu->uSegSelLoadedMask & cpu->uSegDescrLoadedMask & (1u << seg))))
        LoadSegRegCache(seg);
    return &MonStateShare[vcpu].aSegRegDescrs[seg];
}

// A new base for the cached FS or GS (WRFSBASE, WRGSBASE, SWAPGS): the
// entry becomes current and is taken at the next guest entry.
void SegCacheSetBase(u32 vcpu, u32 seg, u64 base);

// Long mode active: EFER.LMA.
inline bool GuestLongMode(u32 vcpu) { return (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) != 0; }

// 64-bit code: long mode active and the L bit of the cached CS.
inline bool GuestIn64BitCode(u32 vcpu)
{
    return (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) && (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT);
}

// The guest CPL: the DPL of the cached SS descriptor.
inline u32 GetGuestCpl(u32 vcpu) { return DescrDpl(SegCacheGet(vcpu, SEG_SS)->Descr64[0]); }

} // namespace Mon
