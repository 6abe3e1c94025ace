// The monitor's model of the guest's own paging: the guest paging modes
// with the level tables the shadow page cache walks and fills, the
// reserved bits and rights of their table entries, the guest control state
// they read, and the walks that turn a guest linear address into a guest
// physical one, setting accessed and dirty bits as the processor does.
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

// Access flags and error codes: the x86 page-fault error-code layout. A
// walk is asked for an access (write, user, fetch); a failed walk returns
// the access with P and RSVD added as the processor would.
constexpr u32 PF_ERR_P = 0x1;           // set: protection violation; clear: not present
constexpr u32 PF_ERR_WRITE = 0x2;
constexpr u32 PF_ERR_USER = 0x4;
constexpr u32 PF_ERR_RSVD = 0x8;
constexpr u32 PF_ERR_FETCH = 0x10;
constexpr u32 PF_ACCESS_REQUEST_MASK = PF_ERR_WRITE | PF_ERR_USER | PF_ERR_FETCH;

// Bits 63:47 of a canonical linear address are all equal.
inline bool CanonicalLinear(u64 linear) { return (u64)((i64)(linear << 16) >> 16) == linear; }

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
constexpr u64 GPTE_FRAME = 0x000FFFFFFFFFF000ull;
constexpr u64 GPTE_LARGE_FRAME = 0x000FFFFFFFE00000ull;   // a 2 MB page's, PDE bits 51-21

enum GuestPagingModeNumber : u32 {
    GUEST_PAGING_OFF = 0,
    GUEST_PAGING_LEGACY = 1,   // 32-bit, two levels
    GUEST_PAGING_PAE = 2,
    GUEST_PAGING_LONG = 3,     // four levels
    GUEST_PAGING_MODES = 4,
};

// A fill step of one level: (shadow table of the level, guest linear
// address, out guest page, access, in/out error code) -> the step's result.
using ShadowStepFn = u64 (*)(ShadowTable* table, u64 linear, u32* guestPage, u32 access, u32* error);
// The walk function of a mode: 0 with the guest physical address
// (A20-masked, page offset included), or -1 with the error code. Runs on
// the current VCPU.
using GuestPageWalkFn = i32 (*)(u64 linear, u64* physical, u32* error, u32 access);

struct GuestPagingModeLevel {
    u64 uSpan;                   // linear bytes one whole table of the level covers
    u32 uIndexMask;
    u32 uShift;
    ShadowStepFn pfnStep;        // none at level 0
};

// The level table of a mode: level 0 is the page, level n a table.
struct GuestPagingMode {
    GuestPagingModeLevel Levels[5];
};

struct GuestPagingModeInfo {
    u32 uMode;                   // GuestPagingModeNumber
    GuestPageWalkFn pfnWalk;     // none while paging is off
    u32 uLevelCount;
    u32 uEntrySize;              // bytes
    // Reserved bits of an entry by 2 x (level - 1) + PS; level 1 is the
    // page table. Bit 63 is added by the checks while EFER.NXE is clear.
    u64 auReservedMask[8];
};

extern GuestPagingModeInfo g_GuestPagingModeInfo[GUEST_PAGING_MODES];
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

// The mode the VCPU's CR0, CR4 and EFER select.
u32 GetGuestPagingMode(u32 vcpu);
// Makes that mode's record the VCPU's current one (after every guest CR0
// or CR4 write, at reset and after a restore).
void SetGuestPagingMode(u32 vcpu);
// The VCPU's current mode record.
const GuestPagingModeInfo* GuestPagingModeInfoOf(u32 vcpu);

// From the guest physical-address width and the features offered to the
// guest; once, before any walk. The level tables keep the fill steps the
// shadow page cache gives them.
void InitGuestPteReservedMasks();
void InitGuestPagingModeLong();
void InitGuestPagingModeLegacy();
void InitGuestPagingModePae();

// 1 when an entry with these effective rights denies the access.
u32 GuestCheckPteRights(u32 vcpu, u32 access, u32 user, u32 write, u32 noExecute);
// 0 when the access may go on; 1 when the entry is not present or faults,
// with 1 or 9 ORed into the error code where it applies.
u32 HvtCheckPteAccess(u32 vcpu, u32 access, u64 entry, u32* error, u64 reservedMask);

i32 GuestPageWalkLegacy(u64 linear, u64* physical, u32* error, u32 access);
i32 GuestPageWalkPae(u64 linear, u64* physical, u32* error, u32 access);
i32 GuestPageWalkLong(u64 linear, u64* physical, u32* error, u32 access);

// The table-driven walk in the mode the current VCPU's shadow tables are
// built for. The combined entry: P, RW and US ANDed and NX ORed over the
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
// A guest entry of 4 or 8 bytes, read once; all ones where p is null.
u64 GuestEntryRead(volatile const void* p, u32 size);
// True when the entry still held `expected` and now has the bits too.
bool GuestEntryAddBits(volatile void* p, u32 size, u64 expected, u64 bits);

} // namespace Mon
