// Instruction fetch: the window of up to 16 bytes every decode starts from.
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/MonStateShare.h"
#include "Core/Paging/PagingDump.h"
#include "Core/Paging/PagingMonitor.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/DcCodePage.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Dc\\DcFetch"

namespace Mon {

// Guest linear memory through the monitor's mapping of guest pages, one page
// at a time: the bytes of the first page count even when the next has no
// mapping.
static u32 DcFetchMapped(u8* dst, u64 address, u32 count)
{
    u32 first = PAGE_SIZE - (u32)(address & (PAGE_SIZE - 1));
    if (first > count)
        first = count;
    const u8* p = (const u8*)GuestLinToMonPtr(address);
    if (!p) {
        PagingPrintLinearInfo(address);
        return 0;
    }
    memcpy(dst, p, first);
    if (first == count)
        return count;
    const u8* q = (const u8*)GuestLinToMonPtr(address + first);
    if (!q) {
        PagingPrintLinearInfo(address + first);
        return first;
    }
    memcpy(dst + first, q, count - first);
    return count;
}

u32 DcFetchBytes(void* dst, u64 address, u32 count, u32 source, GuestFaultInfo* fault)
{
    return DcFetchBytesOn(dst, address, count, source, fault, GetCurrentVcpuNumber());
}

u32 g_DcCodePageEpoch;

namespace {

// Remembers the page of a fetch that read all its bytes from one page, when
// its reads are plain: no page handler claims it and the page cache maps it.
void KeepCodePage(DcContext* ctx, u64 address, u32 access, u32 vcpu)
{
    const u32 epoch = __atomic_load_n(&g_DcCodePageEpoch, __ATOMIC_ACQUIRE);
    ctx->uCodeTag = DC_NO_CODE_PAGE;
    const u64 page = LinearToPhysPage(address, access);
    if (page == LIN_PHYS_NO_PAGE)
        return;
    const PhyPageInfo* info = PhyRangePageInfo(PhyMemFindRange((u32)page), (u32)page);
    if (!info || PhyHandlerFirst(info))
        return;
    const PhyCacheElement* element = PhyPageCacheElementOn(vcpu, (u32)page);
    if (!element)
        return;
    ctx->pCodeElement = element;
    ctx->uCodePage = (u32)page;
    ctx->uCodeEpoch = epoch;
    ctx->uCodeTag = (address & ~(u64)(PAGE_SIZE - 1)) | access;
}

} // namespace

u32 DcFetchBytesOn(void* dst, u64 address, u32 count, u32 source, GuestFaultInfo* fault, u32 vcpu)
{
    switch (source) {
    case DC_FETCH_GUEST: {
        const u32 access = DcFetchAccess(vcpu);
        DcContext* ctx = &g_DcContext[vcpu];
        if (DcFetchFromCodePage(ctx, dst, address, count, access))
            return count;
        const u32 fetched = count - DirectMemRead(address, count, access, dst, fault);
        if (fetched == count && (address & (PAGE_SIZE - 1)) <= PAGE_SIZE - count)
            KeepCodePage(ctx, address, access, vcpu);
        return fetched;
    }
    case DC_FETCH_GUEST_MAPPED:
        return DcFetchMapped((u8*)dst, address, count);
    case DC_FETCH_MONITOR:
        memcpy(dst, (const void*)(uptr)address, count);
        return count;
    case DC_FETCH_DECODE_ASSIST: {
        const VMCB* vmcb = g_apVmcb[vcpu];
        if (!vmcb)
            return 0;
        u32 n = vmcb->Ctrl.uNumBytesFetched & 0xF;
        memcpy(dst, vmcb->Ctrl.abGuestInstrBytes, n);
        return n;
    }
    default:
        MON_ABORT("PANIC@60.1");
    }
}

} // namespace Mon
