// The monitor's model of the guest's own paging: the guest paging modes,
// the reserved bits and rights of their table entries, and the walks that
// turn a guest linear address into a guest physical one, setting accessed
// and dirty bits as the processor does.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The page-fault error code. A walk is asked for an access in the same
// layout (write, user, fetch); a failed walk returns it with P and RSVD
// added as the processor would.
constexpr u32 PF_ERR_PRESENT = 0x1;     // set: protection violation; clear: not present
constexpr u32 PF_ERR_WRITE = 0x2;
constexpr u32 PF_ERR_USER = 0x4;
constexpr u32 PF_ERR_RSVD = 0x8;
constexpr u32 PF_ERR_FETCH = 0x10;
constexpr u32 PF_ACCESS_REQUEST_MASK = PF_ERR_WRITE | PF_ERR_USER | PF_ERR_FETCH;

enum GuestPagingModeNo : u32 {
    GUEST_PAGING_OFF = 0,
    GUEST_PAGING_LEGACY = 1,   // 32-bit, two levels
    GUEST_PAGING_PAE = 2,
    GUEST_PAGING_LONG = 3,     // four levels
    GUEST_PAGING_MODES = 4,
};

// Bits of a guest table entry.
constexpr u64 GPTE_P = 1ull << 0;
constexpr u64 GPTE_RW = 1ull << 1;
constexpr u64 GPTE_US = 1ull << 2;
constexpr u64 GPTE_A = 1ull << 5;
constexpr u64 GPTE_D = 1ull << 6;
constexpr u64 GPTE_PS = 1ull << 7;
constexpr u64 GPTE_G = 1ull << 8;
constexpr u64 GPTE_PAT_LARGE = 1ull << 12;
constexpr u64 GPTE_XD = 1ull << 63;
constexpr u64 GPTE_FRAME = 0x000FFFFFFFFFF000ull;

// Walk of a mode: 0 with the guest physical address (A20-masked, page
// offset included), -1 with the page-fault error code. Runs on the current
// VCPU.
using GuestPageWalkFn = i32 (*)(u64 linear, u64* phys, u32* error, u32 access);

struct GuestPagingModeInfo {
    u32 uMode;                  // GuestPagingModeNo
    GuestPageWalkFn pfnWalk;    // none while paging is off
    u32 uLevels;
    u32 uEntrySize;             // bytes
    // Reserved bits of an entry by 2 x (level - 1) + PS; level 1 is the
    // page table. Bit 63 is added by the checks while EFER.NXE is clear.
    u64 aReservedMasks[8];
};

struct ShadowTable;

// A shadow fill step: (shadow table of the level, guest linear address,
// out guest page, access, in/out error code) -> the step's result. Set by
// the shadow page cache.
using GuestPagingWalkStep = u64 (*)(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);

struct GuestPagingLevel {
    u64 uSpan;                  // linear bytes of one whole table of this level
    u32 uIndexMask;
    u32 uShift;
    GuestPagingWalkStep pfnStep;   // none at level 0
};

// The level table of a mode: level 0 is the page, level n a table.
struct GuestPagingMode {
    GuestPagingLevel aLevels[5];
};

extern GuestPagingModeInfo g_GuestPagingModeInfo[GUEST_PAGING_MODES];
extern GuestPagingMode g_GuestPagingModeLegacy;
extern GuestPagingMode g_GuestPagingModePae;
extern GuestPagingMode g_GuestPagingModeLong;
// By mode number: none, legacy, PAE, long.
extern GuestPagingMode* const g_apGuestPagingModes[GUEST_PAGING_MODES];

// The mode the VCPU's CR0, CR4 and EFER select.
u32 GetGuestPagingMode(u32 vcpu);
// Makes that mode's record the VCPU's current one (after every guest CR0
// or CR4 write, at reset and after a restore).
void SetGuestPagingMode(u32 vcpu);
// The VCPU's current mode record.
const GuestPagingModeInfo* GuestPagingModeOf(u32 vcpu);

// From the guest physical-address width and the features offered to the
// guest; once, before any walk.
void InitGuestPteReservedMasks();
void InitGuestPagingModeLong();
void InitGuestPagingModeLegacy();
void InitGuestPagingModePae();

// 1 when an entry with these effective rights denies the access.
u32 GuestCheckPteRights(u32 vcpu, u32 access, u32 user, u32 write, u32 executeDisable);

i32 GuestPageWalkLegacy(u64 linear, u64* phys, u32* error, u32 access);
i32 GuestPageWalkPae(u64 linear, u64* phys, u32* error, u32 access);
i32 GuestPageWalkLong(u64 linear, u64* phys, u32* error, u32 access);

// The table-driven walk in the mode the current VCPU's shadow tables are
// built for. The combined entry: P, RW and US ANDed and XD ORed over the
// levels that carry rights, PS for a large page, G of the last entry
// read, the guest physical page in bits 12 and up.
// Lookup: the leaf entry's location in monitor memory, or null.
volatile void* GuestPagingLookup(u64 linear, u64* combined, u32* error);
// Translate: 1 when the access is allowed (accessed and dirty bits set),
// 0 with the error code when it faults.
u32 GuestPagingTranslate(u64 linear, u32 access, u64* combined, u32* error);

// Location of an entry of a guest table page, mapped through the VCPU's
// page cache; null when no memory backs the page, and the entry then reads
// as all ones, as unbacked memory does.
volatile void* GuestTableEntryAddress(u32 page, u32 offset);

} // namespace Mon
