// The fetch from a VCPU's kept code page (DcContext's uCodeTag and the
// fields after it), inline for the decoder's per-instruction fetch.
#pragma once

#include "Core/PhysMem/DirectMem.h"
#include "Core/MonitorState.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Std/Runtime.h"

namespace Mon {

// The rights of a guest code fetch at a CPL.
inline u32 DcFetchAccessAt(u32 cpl) { return ACCESS_FETCH | (cpl == 3 ? ACCESS_USER : 0); }
// The same at the VCPU's CPL.
inline u32 DcFetchAccess(u32 vcpu) { return DcFetchAccessAt(GetGuestCpl(vcpu)); }

// The VCPU's code segment, code mode and fetch rights as the next
// instruction runs under: CS and SS (for the CPL) are checked current in
// the segment cache together.
inline void DcReadCodeState(u32 vcpu, DcCodeState* code)
{
    constexpr u32 CS_SS = 1u << SEG_CS | 1u << SEG_SS;
    const EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (MON_UNLIKELY((cpu->uSegSelLoadedMask & cpu->uSegDescrLoadedMask & CS_SS) != CS_SS)) {
        SegCacheGet(vcpu, SEG_CS);
        SegCacheGet(vcpu, SEG_SS);
    }
    const DESCRIPTOR_INFO* cs = &MonStateShare[vcpu].aSegRegDescrs[SEG_CS];
    const u64 raw = cs->Descr64[0];
    const bool is64 = (cpu->Efer & EFER_LMA) && (raw & DESCR_L_BIT);
    code->uMode = is64 ? DC_CODE_64 : (raw & DESCR_DB_BIT) ? DC_CODE_32 : DC_CODE_16;
    code->uLimit = (u32)cs->uLimitInBytes;
    code->uBase = cs->uBase;
    code->uFetchAccess = DcFetchAccessAt(DescrDpl(MonStateShare[vcpu].aSegRegDescrs[SEG_SS].Descr64[0]));
}

// Where count bytes of guest code at address are in the kept page; null
// when the fetch has to take the full path.
inline const u8* DcCodePageBytes(const DcContext* ctx, u64 address, u32 count, u32 access)
{
    if (MON_UNLIKELY(ctx->uCodeTag != ((address & ~(u64)(PAGE_SIZE - 1)) | access) ||
                     ctx->uCodeEpoch != __atomic_load_n(&g_DcCodePageEpoch, __ATOMIC_ACQUIRE) ||
                     (address & (PAGE_SIZE - 1)) > PAGE_SIZE - count ||
                     AtomicReadRelaxed(&MonState.bIsAnyGuestDRxNative)))
        return nullptr;
    const u8* map = (const u8*)PhyPageCacheElementMap(ctx->pCodeElement, ctx->uCodePage);
    return map ? map + (address & (PAGE_SIZE - 1)) : nullptr;
}

// Guest code fetched from the kept page; false when the fetch has to take
// the full path.
inline bool DcFetchFromCodePage(DcContext* ctx, void* dst, u64 address, u32 count, u32 access)
{
    const u8* code = DcCodePageBytes(ctx, address, count, access);
    if (!code)
        return false;
    // The whole window, as nearly every fetch asks, as a copy of known size.
    if (count == DC_FETCH_WINDOW)
        __builtin_memcpy(dst, code, DC_FETCH_WINDOW);
    else
        memcpy(dst, code, count);
    return true;
}

} // namespace Mon
