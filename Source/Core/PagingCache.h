// The shadow page cache: resolving guest page faults taken under shadow
// paging.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The per-VCPU paging DPCs, the paging statistics and the shadow page cache
// (monitor initialisation).
void PagingInit();

// Results of PagingCacheHandleFault.
enum PagingFaultResult : u32 {
    PF_RESULT_SUCCESSFUL = 0,
    PF_RESULT_WAS_MAPPED = 1,
    PF_RESULT_MONITOR_SPACE = 2,
    PF_RESULT_INVALID_PHY_MEM = 3,
    PF_RESULT_GENERATE_EXC = 4,
    PF_RESULT_PROT_AREA = 5,
    PF_RESULT_RESTART = 6,
    PF_RESULT_RESTART_MAP_PAGE = 7,
    PF_RESULT_FRAME = 8,
};

// Access flags, in the bits of the #PF error code.
constexpr u32 PF_ACCESS_WRITE = 0x2;
constexpr u32 PF_ACCESS_USER = 0x4;
constexpr u32 PF_ACCESS_FETCH = 0x10;

// Per VCPU: the page and access of the shadow page fault being handled
// ((linear & ~0xFFF) | access), -1 when none.
extern volatile u64 ShadowFaultKey[MAX_VCPUS];

// Whether a shadow PTE mapping the guest page had its accessed bit set;
// those bits are cleared. PagingCacheLock held.
u32 PagingCacheTestAndClearAccessed(u32 page);

// Resolves a fault at a guest linear address: fills shadow entries, or
// says why it cannot (the guest page in *guestPage; for GENERATE_EXC the
// guest's #PF error code in *guestError). Call with interrupts enabled.
u32 PagingCacheHandleFault(u64 linear, u64* guestPage, u32 access, u32* guestError);

// Mode control's paging requests: the guest loaded CR3 (clears the VCPU's
// CR3 request itself); the current shadow root is to be resynchronised,
// or flushed.
void PagingCacheLoadCr3(u32 vcpu);
void PagingCacheResyncCurrentRoot(u32 vcpu);
void PagingCacheFlushCurrentRoot();
// Switches the monitor context to the current VCPU's shadow root; the
// caller holds PagingCacheLock.
void PagingActivateVcpuRoot();
// The A20 state changed: every shadow mapping goes.
void PagingFlushAll(u32 a20);
// Provisional, until the shadow page cache exists: flushes so far.
extern u32 g_uPagingFlushAllCount;

} // namespace Mon
