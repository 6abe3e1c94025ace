// The fill steps of the shadow page-fault handler, one per level of each
// guest paging mode: each checks the guest entry, sets its accessed and
// dirty bits, and finds, creates and links the next shadow table or makes
// the leaf mapping.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ShadowEntry;
struct ShadowTable;

// Results below SHADOW_STEP_CHILD; directory steps otherwise return the
// child table.
enum ShadowStepResult : u32 {
    SHADOW_STEP_MAPPED = 0,
    SHADOW_STEP_NOTHING = 1,
    SHADOW_STEP_WP_EMULATE = 2,
    SHADOW_STEP_NO_MEMORY = 3,
    SHADOW_STEP_PAGE_FAULT = 4,
    SHADOW_STEP_EMULATE = 5,
    SHADOW_STEP_RETRY = 6,
    SHADOW_STEP_STALE = 7,
    SHADOW_STEP_CHILD = 10,
};

// Gives the level tables of the guest paging modes their fill steps.
void ShadowFillInit();

u64 ShadowStepLongPml4(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepLongPdpt(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepLongPd(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepLongPt(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepPaePdpt(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepPaePd(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepPaePt(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepLegacyPd(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
u64 ShadowStepLegacyPt(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);

u32 ShadowRefreshLeaf(u32 vcpu, ShadowTable* table, ShadowEntry* entry, u64 linear, u32* error, u32 access, u32 index);

// Where a guest table is read, for the log line of a table page in guest
// memory that cannot be mapped: the steps by mode and level, then these.
enum ShadowTableReadSite : u32 {
    SHADOW_READ_FAULT_CHECK = 40,
    SHADOW_READ_REVALIDATE = 42,
    SHADOW_READ_REFRESH = 43,
};

// The guest table a shadow table mirrors, mapped through the phy page
// cache; null when it lies outside guest memory or cannot be mapped, where
// it reads as all ones, as unbacked memory does.
u8* ShadowGuestTable(const ShadowTable* table, u32 site);
// The guest entry at an index (4 or 8 bytes by the mode).
u64 ShadowReadGuestEntry(const ShadowTable* table, u32 index, u32 site);
// Guest memory read by the walks: all ones outside guest memory.
u64 ShadowReadGuestPhys(u64 address, u32 size);

} // namespace Mon
