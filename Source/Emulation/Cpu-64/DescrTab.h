// The VCPU's monitor descriptor tables for direct execution and the
// descriptor mirror that says which guest selectors have a shadow. Only the
// part the low-level segment loads need is here so far: the table pairs, the
// pair in use and the mirror.
#pragma once

#include "MonTypes.h"

namespace Mon {

// A guest descriptor with a shadow in the monitor's tables.
struct ShadowDescr {
    u64 uGuestCopy;             // the guest's 8-byte descriptor as last shadowed
    u16 uSelector;              // index and TI
};

// Entries of one monitor GDT or LDT (64 KB): every 13-bit selector index
// names an entry, so a selector can never index past a table.
constexpr u32 DESCR_TAB_ENTRIES = 8192;
constexpr u32 MON_DESCR_TABLE_PAIRS = 5;

// Index of the first of the monitor's own descriptors (selector 0xFF60).
constexpr u32 MON_DESCR_FIRST_INDEX = 0xFF60 / 8;

// Bits of an 8-byte code or data descriptor.
constexpr u64 DESCR_DPL_MASK = 3ull << 45;
constexpr u64 DESCR_PRESENT = 1ull << 47;

struct MonDescrTables {
    u64* pGdt;
    u64* pLdt;
};

struct DESCR_TAB_STATE {
    // Per selector index: {GDT shadow, LDT shadow}; null when the guest
    // descriptor has no shadow (it is not reversible).
    ShadowDescr* aShadow[DESCR_TAB_ENTRIES][2];
    MonDescrTables aMonTables[MON_DESCR_TABLE_PAIRS];
    MonDescrTables* pCurMonTables;
    u32 bShadowLdt;             // the guest's LDT is shadowed
};

// Each VCPU's DESCR_TAB_STATE; set when the VCPU's tables are set up.
extern DESCR_TAB_STATE* g_apDescrTabState[MAX_VCPUS];

// The model segment descriptors and each VCPU's shadow descriptor-table
// state (monitor initialisation); non-zero on success.
u32 InitDescriptorsInfo();

// Maps the guest descriptor of a selector into the current VCPU's shadow
// descriptor table with the privilege checks of a segment load for the
// fault vector; non-zero on success.
u32 MapGuestDescriptor(u16 selector, u32 vector);

// Fills the current VCPU's monitor GDT number index and returns its
// handle; mode control calls it while the index has none.
u32 MonGdtCreate(u32 index);
// Shadows the whole guest GDT (0) or LDT (1).
void ShadowDescriptorTable(u32 which);
// Forgets every shadow of the guest GDT (0) or LDT (1): the table moved.
void ReleaseDescrTableShadows(u32 which);
// The shadow fill mapped the guest page at the page-aligned linear address:
// the LDT entries on it are shadowed when the whole guest LDT is kept
// shadowed.
void LdtPageWritten(u64 linear, u32 page);
// Re-applies the monitor-area clipping to every shadowed descriptor of the
// current VCPU.
void ReclipShadowDescriptors();
// Cuts a monitor-table descriptor's limit below 0xFFC00000 when the monitor
// sits at the top of the 32-bit space.
void ClipDescriptorBelowMonitor(u64* descriptor);
struct DESCRIPTOR_INFO;
// Non-zero when the monitor sits at the top of the 32-bit space and the
// segment is expand-down or based above 0xFFBFFFFF.
u32 DescriptorHitsMonitorArea(const DESCRIPTOR_INFO* descriptor);
// Releases the page records of every shadowed descriptor table (a VCPU
// starts under VT-x or AMD-V, which needs no shadows).
void DescrPageInfoReleaseAll();

} // namespace Mon
