// The types of DescrTab.h, by value in monitor state: the prototypes stay
// in DescrTab.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"
#include "Core/Pool/LookasideState.h"

namespace Mon {

struct DescrPageInfo;

// A guest descriptor with a shadow in the monitor's tables.
struct ShadowDescr {
    u64 uGuestCopy;             // the guest's 8-byte descriptor as last shadowed
    u16 uSelector;              // index and TI
    ShadowDescr** ppSlot;       // the aShadow entry that points here
    DescrPageInfo* pPageInfo;
    ListLink PageLink;          // in the page info's record list
    ListLink ClipLink;          // in ClipList; points at itself when not listed
};

// A guest page that holds shadowed descriptors of one table kind.
struct DescrPageInfo {
    ListLink Records;
    u32 uGuestPage;
    i64 iTableOffset;           // linear page address - table base
    u32 uSlot;                  // index in aPageInfoSlots[uKind]
    u32 uKind;                  // 0 GDT, 1 LDT
    u32 uVcpu;                  // whose tables the records are in
    ListLink PageListLink;      // in aDescrPageLists[uKind]
    ListLink CtxLink;           // in the page handler's context list
};

// Entries of one monitor GDT or LDT (64 KB): every 13-bit selector index
// names an entry, so a selector can never index past a table.
constexpr u32 DESCR_TAB_ENTRIES = 8192;
constexpr u32 MON_DESCR_TABLE_PAIRS = 5;
// A GDT and its LDT, 64 KB each, per 128 KB of DESCR_TAB_MEMORY.
constexpr u32 MON_DESCR_TABLE_STRIDE = 0x20000;
// A guest table of at most 64 KB spans at most 17 pages.
constexpr u32 DESCR_PAGE_SLOTS = 17;

// Index of the first of the monitor's own descriptors (selector 0xFF60):
// guest GDT entries from here up have no shadow.
constexpr u32 MON_DESCR_FIRST_INDEX = 0xFF60 / 8;

// Bits of an 8-byte code or data descriptor.
constexpr u64 DESCR_DPL_MASK = 3ull << 45;
constexpr u64 DESCR_PRESENT = 1ull << 47;

// A monitor table entry without a shadow: not present, DPL 3, read/write
// data, so that guest code loading its selector faults.
constexpr u64 MON_EMPTY_DESCR = 0x0000730000000000ull;

constexpr u32 DESCR_KIND_GDT = 0;
constexpr u32 DESCR_KIND_LDT = 1;

struct MonDescrTables {
    u64* pGdt;
    u64* pLdt;
};

struct DESCR_TAB_STATE {
    Lookaside ShadowDescrPool;
    Lookaside DescrPageInfoPool;
    Lookaside DescrPageCtxPool;         // list heads: page-handler contexts
    ListLink aDescrPageLists[2];
    DescrPageInfo* aPageInfoSlots[2][DESCR_PAGE_SLOTS];
    // Per selector index: {GDT shadow, LDT shadow}; null when the guest
    // descriptor has no shadow (it is not reversible).
    ShadowDescr* aShadow[DESCR_TAB_ENTRIES][2];
    // For pair n: the ring whose privilege rules filled it.
    u32 aRingOfMonTable[MON_DESCR_TABLE_PAIRS];
    u32 nMonTables;                     // pairs 1 .. nMonTables exist
    MonDescrTables aMonTables[MON_DESCR_TABLE_PAIRS];
    MonDescrTables* pCurMonTables;
    // DPL-3 records whose segment reaches into the monitor area.
    ListLink ClipList;
    u32 bShadowLdt;             // the guest's LDT is shadowed
};
struct DESCRIPTOR_INFO;

} // namespace Mon
