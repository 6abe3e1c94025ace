// The per-VCPU page cache: windows of monitor pages into which guest pages
// are mapped on demand.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Std/List.h"

namespace Mon {

struct PhyMemRange;

// One per window slot owned by a VCPU.
struct PhyCacheElement {
    u32 uSlot;
    i32 iPage;                     // -1 when free
    ListLink HashLink;             // in the owner's bucket
    ListLink LruLink;              // in the owner's LRU list
    PhyMemRange* pParent;          // null when free or detached by its range
    ListLink RangeLink;            // in the parent's element list
};
MON_CHECK_SIZE(PhyCacheElement, 64);

constexpr u32 PHY_CACHE_BUCKETS = 2048;
constexpr u32 PHY_CACHE_MAX_SLOTS = 1024;

struct PhyPageCacheVcpu {
    ListLink Lru;                  // least recently used first
    ListLink Buckets[PHY_CACHE_BUCKETS];
};
MON_CHECK_SIZE(PhyPageCacheVcpu, 32784);

// The monitor address of a window slot; an element's range, null once the
// range has taken the element back.
inline u8* PhyPageCacheSlotAddress(u32 slot) { return (u8*)g_MonBufPtrs.pPhyPageCache + (u64)slot * PAGE_SIZE; }
inline PhyMemRange* PhyPageCacheElementParent(const PhyCacheElement* e)
{
    return __atomic_load_n(&e->pParent, __ATOMIC_ACQUIRE);
}

// Pages of the PHY_PAGE_CACHE_MEM window shared by all VCPUs.
u32 PhyPageCacheWindowPages();
void PhyPageCacheInit();
// The monitor address of a guest page in the current VCPU's window; null
// when the page's range refuses to back it.
void* PhyPageCacheMapPage(u32 page, int write);
// For a caller that keeps a page's mapping across many accesses: the
// element of the VCPU's window that maps the page (null when none does),
// and its mapping of the page later, without a lookup (null when its slot
// has gone to another page or the page's range has taken it back).
// (In line: the decoder maps its kept code page for every instruction.)
const PhyCacheElement* PhyPageCacheElementOn(u32 vcpu, u32 page);
inline void* PhyPageCacheElementMap(const PhyCacheElement* element, u32 page)
{
    if (element->iPage != (i32)page || !PhyPageCacheElementParent(element))
        return nullptr;
    return PhyPageCacheSlotAddress(element->uSlot);
}

void PhyPageCacheFlushVcpu(u32 vcpu);
// Flushes the caller's cache and asks every other VCPU to flush its own
// before its next guest entry.
void PhyPageCacheFlushAll();
// Called by the run loop before each guest entry: performs a flush that
// another VCPU asked for.
void PhyPageCacheCheckFlushRequest();

} // namespace Mon
