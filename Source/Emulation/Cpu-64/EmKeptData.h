// The guest page each VCPU's last emulated read and last emulated write
// reached, and the copy through it, in line for the operand accessors: an
// emulated memory operand takes it before the direct layer.
#pragma once

#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dbg/GuestDebugger.h"
#include "Dc/Dc.h"
#include "Std/Runtime.h"

namespace Mon {

// A kept page is its linear page ORed with the rights its translation was
// walked for, its guest-physical page, the g_DcCodePageEpoch it was taken
// in, and the page cache's element that maps it. The next access to it
// within the page copies through that mapping, while the page has no
// handler (and, for a write, no migration tracking). A translated page goes
// with the translation cache; one reached with paging off is tagged as
// such, so that it serves only while paging stays off.
struct KeptDataPage {
    u64 uTag;
    u32 uPage;
    u32 uEpoch;
    const PhyPageInfo* pInfo;
    const PhyCacheElement* pElement;
};
constexpr u64 NO_DATA_PAGE = ~0ull;
constexpr u64 KEPT_UNPAGED = 0x800;   // a tag bit beside the access rights
extern KeptDataPage g_KeptDataPages[MAX_VCPUS][2];   // [0] reads, [1] writes

inline bool EmPagingOn(u32 vcpu) { return (g_pRegsVTable->GetCr0(vcpu) & GUEST_CR0_PG) != 0; }

inline bool EmPlainPage(const PhyPageInfo* info, bool write)
{
    return !PhyHandlerFirst(info) && !(write && (PhyPageFlags(info) & PHY_PAGE_MIGRATE_TRACK));
}

inline u64 EmDataPageTag(u32 vcpu, u64 linear, u32 access)
{
    return (linear & ~(u64)(PAGE_SIZE - 1)) | access | (EmPagingOn(vcpu) ? 0 : KEPT_UNPAGED);
}

// Data breakpoints are checked in software on the emulated accesses.
inline bool EmDataBreakpointsOn()
{
    return AtomicReadRelaxed(&MonState.bIsAnyGuestDRxNative) || GuestDebuggerWatchesData();
}

// The access copied through the kept page; false when it takes the full path.
template <bool Write>
inline bool EmCopyKeptPage(u32 vcpu, u64 linear, u32 size, u32 access, u8* buffer)
{
    const KeptDataPage& k = g_KeptDataPages[vcpu][Write];
    if (k.uTag != EmDataPageTag(vcpu, linear, access) ||
        k.uEpoch != __atomic_load_n(&g_DcCodePageEpoch, __ATOMIC_ACQUIRE) ||
        (linear & (PAGE_SIZE - 1)) > PAGE_SIZE - size)
        return false;
    // The element first: while it maps the page, the page's record stays.
    u8* map = (u8*)PhyPageCacheElementMap(k.pElement, k.uPage);
    if (!map || !EmPlainPage(k.pInfo, Write))
        return false;
    map += linear & (PAGE_SIZE - 1);
    if (Write)
        CopyOperand(map, buffer, size);
    else
        CopyOperand(buffer, map, size);
    return true;
}

// A one-page access copied through the page the VCPU's last emulated read
// (or write) reached, while no data breakpoint is watched; false when the
// access has to take the full path. The emulated instructions' accesses try
// it before the direct layer: within a kept page both reach the same bytes.
inline bool EmReadKept(u32 vcpu, u64 linear, u32 size, u32 access, void* dst)
{
    return !EmDataBreakpointsOn() && EmCopyKeptPage<false>(vcpu, linear, size, access, (u8*)dst);
}

inline bool EmWriteKept(u32 vcpu, u64 linear, u32 size, u32 access, const void* src)
{
    return !EmDataBreakpointsOn() && EmCopyKeptPage<true>(vcpu, linear, size, access, (u8*)const_cast<void*>(src));
}

} // namespace Mon
