// The emulated linear access: guest linear addresses translated through
// the VCPU's paging mode and its two-entry translation cache, accesses cut
// at 4 KB pages and copied through guest-physical memory.
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dbg/GuestDebugger.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Emulation/Cpu-64/EmKeptData.h"
#include "Std/Runtime.h"
#include "SpinLock.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\EmulateMemAccess"

namespace Mon {

LinPhysCache g_LinPhysCache[MAX_VCPUS];
KeptDataPage g_KeptDataPages[MAX_VCPUS][2];

namespace {

void DropDataPages(u32 vcpu)
{
    g_KeptDataPages[vcpu][0].uTag = NO_DATA_PAGE;
    g_KeptDataPages[vcpu][1].uTag = NO_DATA_PAGE;
}

// Keeps the page a one-page access just reached through the full path.
void KeepDataPage(u32 vcpu, bool write, u64 linear, u32 access, u32 page)
{
    KeptDataPage& k = g_KeptDataPages[vcpu][write];
    const u32 epoch = __atomic_load_n(&g_DcCodePageEpoch, __ATOMIC_ACQUIRE);
    k.uTag = NO_DATA_PAGE;
    const PhyPageInfo* info = PhyRangePageInfo(PhyMemFindRange(page), page);
    if (!info || !EmPlainPage(info, write))
        return;
    const PhyCacheElement* element = PhyPageCacheElementOn(vcpu, page);
    if (!element)
        return;
    k.uPage = page;
    k.uEpoch = epoch;
    k.pInfo = info;
    k.pElement = element;
    k.uTag = EmDataPageTag(vcpu, linear, access);
}

constexpr u32 NO_PAGE = 0xFFFFFFFF;
constexpr u32 MAX_CMPXCHG_SIZE = 16;

// Serialises the compare-exchanges whose operand crosses a page: no single
// host instruction covers both guest pages, so every such exchange takes
// this lock, and two of them never interleave.
SpinLock g_CrossPageCmpXchgLock = SPINLOCK_INITIALIZER;

u32 PieceOf(u64 linear, u32 size)
{
    const u32 room = PAGE_SIZE - (u32)(linear & (PAGE_SIZE - 1));
    return room < size ? room : size;
}

// The walk of the VCPU's mode for a translation the cache does not hold.
u64 WalkAndCache(u32 vcpu, u64 linear, u32 access, GuestFaultInfo* fault)
{
    const GuestPagingModeInfo* mode = GuestPagingModeInfoOf(vcpu);
    if (MON_UNLIKELY(!mode->pfnWalk)) {
        // CR0.PG is set but the mode record predates it.
        SetGuestPagingMode(vcpu);
        mode = GuestPagingModeInfoOf(vcpu);
    }
    u64 phys;
    u32 error;
    if (mode->pfnWalk(linear, &phys, &error, access) != 0) {
        if (!fault)
            RaisePageFault(linear, error);
        *fault = {VEC_PF, error, linear};
        return ~0ull;
    }
    LinPhysCacheInsert(linear, (u32)(phys >> PAGE_SHIFT), access);
    return phys;
}

u64 CachedTranslation(u32 vcpu, u64 linear, u32 access)
{
    const LinPhysCache& c = g_LinPhysCache[vcpu];
    const u64 tag = (linear & ~(u64)(PAGE_SIZE - 1)) | access;
    const u32 n = c.uInsertCount < 2 ? c.uInsertCount : 2;
    for (u32 i = 0; i < n; i++)
        if (c.aEntries[i].uPage != NO_PAGE && c.aEntries[i].uTag == tag)
            return (u64)c.aEntries[i].uPage << PAGE_SHIFT | (linear & (PAGE_SIZE - 1));
    return ~0ull;
}

// Both pieces of an operand that crosses a page, under the lock: compare
// with expected, and only then write.
u32 CmpXchgAcrossPages(u64 phys0, u32 first, u64 phys1, u32 size, const void* expected, const void* newValue)
{
    if (size > MAX_CMPXCHG_SIZE)
        MON_ABORT("PANIC@72.4");
    const u32 second = size - first;
    u8 current[MAX_CMPXCHG_SIZE];
    SpinLockAcquire(&g_CrossPageCmpXchgLock, "&g_CrossPageCmpXchgLock @ Emulation\\Cpu-64\\EmulateMemAccess:79");
    PhyMemReadPage((u32)(phys0 >> PAGE_SHIFT), (u32)(phys0 & (PAGE_SIZE - 1)), first, current);
    PhyMemReadPage((u32)(phys1 >> PAGE_SHIFT), 0, second, current + first);
    const bool equal = memcmp(current, expected, size) == 0;
    if (equal) {
        const u8* src = (const u8*)newValue;
        PhyMemWritePage((u32)(phys0 >> PAGE_SHIFT), (u32)(phys0 & (PAGE_SIZE - 1)), first, src);
        PhyMemWritePage((u32)(phys1 >> PAGE_SHIFT), 0, second, src + first);
    }
    SpinLockRelease(&g_CrossPageCmpXchgLock, "&g_CrossPageCmpXchgLock @ Emulation\\Cpu-64\\EmulateMemAccess:88");
    return equal ? 1 : 0;
}

} // namespace

// Page by page through guest-physical memory; the bytes before a faulting
// page have moved. Returns the bytes not moved.
template <bool Write>
static u32 EmCopyLinear(u64 linear, u32 size, u32 access, u8* buffer, GuestFaultInfo* fault)
{
    if (EmDataBreakpointsOn())
        CheckDataBreakpoints(linear, Write ? 1 : 0, size);
    const u32 vcpu = GetCurrentVcpuNumber();
    if (EmCopyKeptPage<Write>(vcpu, linear, size, access, buffer))
        return 0;
    const bool onePage = size && PieceOf(linear, size) == size;
    while (size) {
        const u32 piece = PieceOf(linear, size);
        const u64 phys = LinearToPhysAddr(linear, access, fault);
        if (phys == ~0ull)
            break;
        const u32 page = (u32)(phys >> PAGE_SHIFT), offset = (u32)(phys & (PAGE_SIZE - 1));
        const u32 moved = Write ? PhyMemWritePage(page, offset, piece, buffer)
                                : PhyMemReadPage(page, offset, piece, buffer);
        if (onePage && moved == piece)
            KeepDataPage(vcpu, Write, linear, access, page);
        linear += piece;
        buffer += piece;
        size -= piece;
    }
    return size;
}

u64 LinearToPhysAddr(u64 linear, u32 access, GuestFaultInfo* fault)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!EmPagingOn(vcpu))
        return linear & AtomicReadRelaxed(&MonState.System.uLineA20PhyPageAddrMask);
    const u64 cached = CachedTranslation(vcpu, linear, access);
    if (cached != ~0ull)
        return cached;
    return WalkAndCache(vcpu, linear, access, fault);
}

u64 LinearToPhysPage(u64 linear, u32 access)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!EmPagingOn(vcpu))
        return ((linear & AtomicReadRelaxed(&MonState.System.uLineA20PhyPageAddrMask)) & 0xFFFFFFFFFFFFull) >> PAGE_SHIFT;
    u64 phys = CachedTranslation(vcpu, linear, access);
    if (phys == ~0ull) {
        GuestFaultInfo ignored;
        phys = WalkAndCache(vcpu, linear, access, &ignored);
        if (phys == ~0ull)
            return LIN_PHYS_NO_PAGE;
    }
    return phys >> PAGE_SHIFT;
}

void LinPhysCacheInsert(u64 linear, u32 page, u32 access)
{
    LinPhysCache& c = g_LinPhysCache[GetCurrentVcpuNumber()];
    LinPhysCache::Entry& e = c.aEntries[c.uInsertCount & 1];
    e.uTag = (linear & ~(u64)(PAGE_SIZE - 1)) | access;
    e.uPage = page;
    c.uInsertCount++;
}

// The decoder's code page rests on the same translations.
void LinPhysCacheFlush(u32 vcpu)
{
    g_LinPhysCache[vcpu].uInsertCount = 0;
    DropDataPages(vcpu);
    DcDropCodePage(vcpu);
}

void LinPhysCacheResetAll()
{
    memset(g_LinPhysCache, 0, sizeof g_LinPhysCache);
    for (u32 vcpu = 0; vcpu < MAX_VCPUS; vcpu++)
        DropDataPages(vcpu);
    DcDropCodePages();
}

u32 EmReadLinear(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault)
{
    return EmCopyLinear<false>(linear, size, access, (u8*)dst, fault);
}

u32 EmWriteLinear(u64 linear, u32 size, u32 access, const void* src, GuestFaultInfo* fault)
{
    return EmCopyLinear<true>(linear, size, access, (u8*)const_cast<void*>(src), fault);
}

u32 EmCmpXchgLinear(u64 linear, u32 size, u32 access, const void* expected, const void* newValue)
{
    if (EmDataBreakpointsOn())
        CheckDataBreakpoints(linear, 1, size);
    const u32 first = PieceOf(linear, size);
    // Both pages are translated (and a fault raised) before anything is
    // written.
    const u64 phys0 = LinearToPhysAddr(linear, access, nullptr);
    if (first == size)
        return PhyMemCmpXchg(phys0, size, expected, newValue);
    const u64 phys1 = LinearToPhysAddr(linear + first, access, nullptr);
    return CmpXchgAcrossPages(phys0, first, phys1, size, expected, newValue);
}

} // namespace Mon
