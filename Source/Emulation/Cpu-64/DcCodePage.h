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

// The VCPU's code segment and code mode as the next instruction runs under.
inline void DcReadCodeState(u32 vcpu, DcCodeState* code)
{
    const DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
    const u64 raw = cs->Descr64[0];
    const bool is64 = (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) && (raw & DESCR_L_BIT);
    code->uMode = is64 ? DC_CODE_64 : (raw & DESCR_DB_BIT) ? DC_CODE_32 : DC_CODE_16;
    code->uLimit = (u32)cs->uLimitInBytes;
    code->uBase = cs->uBase;
}

// The rights of a guest code fetch at the VCPU's CPL.
inline u32 DcFetchAccess(u32 vcpu) { return ACCESS_FETCH | (GetGuestCpl(vcpu) == 3 ? ACCESS_USER : 0); }

// Where count bytes of guest code at address are in the kept page; null
// when the fetch has to take the full path.
inline const u8* DcCodePageBytes(const DcContext* ctx, u64 address, u32 count, u32 access)
{
    if (ctx->uCodeTag != ((address & ~(u64)(PAGE_SIZE - 1)) | access) ||
        ctx->uCodeEpoch != __atomic_load_n(&g_DcCodePageEpoch, __ATOMIC_ACQUIRE) ||
        (address & (PAGE_SIZE - 1)) > PAGE_SIZE - count || AtomicReadRelaxed(&MonState.bIsAnyGuestDRxNative))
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
