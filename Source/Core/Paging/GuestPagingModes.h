// The guest's paging modes as the shadow page cache walks them: the level
// tables with their fill steps, the per-mode records, the mode number of a
// VCPU, the guest entry checks and the guest control state they read.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ShadowTable;

// Guest control-register and EFER bits the paging code reads.
constexpr u64 GUEST_CR0_WP = 1ull << 16;
constexpr u64 GUEST_CR0_PG = 1ull << 31;
constexpr u64 GUEST_CR4_PSE = 1ull << 4;
constexpr u64 GUEST_CR4_PAE = 1ull << 5;
constexpr u64 GUEST_CR4_PGE = 1ull << 7;
constexpr u64 GUEST_CR4_SMEP = 1ull << 20;
constexpr u64 GUEST_EFER_LME = 1ull << 8;
constexpr u64 GUEST_EFER_LMA = 1ull << 10;
constexpr u64 GUEST_EFER_NXE = 1ull << 11;

// Access flags and error codes: the x86 page-fault error-code layout.
constexpr u32 PF_ERR_P = 0x1;
constexpr u32 PF_ERR_WRITE = 0x2;
constexpr u32 PF_ERR_USER = 0x4;
constexpr u32 PF_ERR_RSVD = 0x8;
constexpr u32 PF_ERR_FETCH = 0x10;

// Guest entry bits.
constexpr u64 GPTE_P = 0x1;
constexpr u64 GPTE_RW = 0x2;
constexpr u64 GPTE_US = 0x4;
constexpr u64 GPTE_PWT = 0x8;
constexpr u64 GPTE_PCD = 0x10;
constexpr u64 GPTE_A = 0x20;
constexpr u64 GPTE_D = 0x40;
constexpr u64 GPTE_PS = 0x80;
constexpr u64 GPTE_G = 0x100;
constexpr u64 GPTE_PDE_PAT = 0x1000;
constexpr u64 GPTE_NX = 1ull << 63;

enum GuestPagingModeNumber : u32 {
    GUEST_PAGING_OFF = 0,
    GUEST_PAGING_LEGACY = 1,
    GUEST_PAGING_PAE = 2,
    GUEST_PAGING_LONG = 3,
};

// A fill step of one level (see ShadowFill.h for its results).
using ShadowStepFn = u64 (*)(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
// The walk function of a mode: 0 with the guest-physical address, or -1
// with the error code.
using GuestPageWalkFn = i32 (*)(u64 linear, u64* physical, u32* error, u32 access);

struct GuestPagingModeLevel {
    u64 uSpan;                   // linear bytes one whole table of the level covers
    u32 uIndexMask;
    u32 uShift;
    ShadowStepFn pfnStep;        // none at level 0
};

struct GuestPagingMode {
    GuestPagingModeLevel Levels[5];
};

struct GuestPagingModeInfo {
    u32 uMode;
    GuestPageWalkFn pfnWalk;
    u32 uLevelCount;
    u32 uEntrySize;
    u64 auReservedMask[8];       // index 2 x (level - 1) + PS
};

extern GuestPagingModeInfo g_GuestPagingModeInfo[4];
extern GuestPagingMode GuestPagingModeLegacy;
extern GuestPagingMode GuestPagingModePae;
extern GuestPagingMode GuestPagingModeLong;
// By mode number; mode 0 uses the legacy table.
GuestPagingMode* GuestPagingModeOf(u32 mode);

u64 GuestCr0(u32 vcpu);
u64 GuestCr3(u32 vcpu);
u64 GuestCr4(u32 vcpu);
u64 GuestEfer(u32 vcpu);
// The A20 masks of guest-physical addresses and page numbers.
u64 GuestPhysAddrMask();
u32 GuestPageNumberMask();

u32 GetGuestPagingMode(u32 vcpu);
void InitGuestPteReservedMasks();
void InitGuestPagingModeLong();
void InitGuestPagingModeLegacy();
void InitGuestPagingModePae();
// 1 when an entry with these effective rights denies the access.
u32 GuestCheckPteRights(u32 vcpu, u32 access, u32 user, u32 write, u32 noExecute);
// 0 when the access may go on; 1 when the entry is not present or faults,
// with 1 or 9 ORed into the error code where it applies.
u32 HvtCheckPteAccess(u32 vcpu, u32 access, u64 entry, u32* error, u64 reservedMask);

} // namespace Mon
