// The types of Dmm.h, by value in monitor state: the prototypes stay
// in Dmm.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/HostLink/DpcState.h"
#include "Std/List.h"

namespace Mon {

constexpr u32 DMM_POOL_GENERAL = 0;
constexpr u32 DMM_POOL_LOW4GB = 1;

constexpr u32 DMM_MAX_SIZE = 0x3700000;
constexpr u32 DMM_MAX_GENERAL_PAGES = DMM_MAX_SIZE / PAGE_SIZE;   // 14080
constexpr u32 DMM_L4GB_PAGES = 288;
constexpr u32 DMM_L4GB_SIZE = DMM_L4GB_PAGES * PAGE_SIZE;
// General pages that may join the below-4-GB pool when their host pages
// allow it.
constexpr u32 DMM_L4GB_FROM_GENERAL = 64;

constexpr u8 DMM_FREE_FILL = 0xBB;
constexpr u8 DMM_ALLOC_FILL = 0xBC;

// One per pool page, in DMM_DESC_MEMORY, indexed like the pages.
struct DmmPageDesc {
    u64 uNext;         // next free descriptor of its pool, 0 at the end
    i32 iPool;
    u32 _rsv;
    u64 uPhysPage;     // host physical page index
};
MON_CHECK_SIZE(DmmPageDesc, 24);

// A garbage-collector handler: a caller-owned record shaped like a DPC.
using DmmGcRoutine = void (*)(u64 argument);
struct DmmGcHandler {
    DmmGcRoutine pfnRoutine;
    u64 uArgument;
    ListLink Link;
};

struct DmmState {
    SpinLock bigDmmLock;            // free lists and counts
    u32 uTotalPages;
    DmmPageDesc* pDescTable;
    u64 uPoolStart;
    u64 uPoolEnd;
    u32 uFreeCount[2];
    DmmPageDesc* pFreeHead[2];
    // The soft collector, queued on the VCPU whose allocation saw low
    // water, and the blocking collector it queues in turn; a queued DPC is
    // not queued twice.
    DpcRecord CollectorDpc[MAX_VCPUS];
    DpcRecord BlockingCollectorDpc;
    ListLink GcHandlers;
    SpinLock GCHandlersListLock;
    // The page-index arrays the declarations hand to the registry, which
    // fills them when it locks the buffers at init.
    u64 uGeneralPhyPages[DMM_MAX_GENERAL_PAGES];
    u64 uL4gbPhyPages[DMM_L4GB_PAGES];
};

// Pool pages a VCPU needs: the sizing with nested paging counts them, and
// a smaller pool cannot start the VCPU count.
constexpr u32 DMM_PAGES_PER_VCPU = 96;

} // namespace Mon
