// Translation modes: the parts of a VCPU's CPU state that a translation
// depends on. Every code page and its translations belong to one mode; at
// most CA_MODE_COUNT modes exist, and a new one evicts the least recently
// selected with all its translations.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

constexpr u32 CA_MODE_COUNT = 32;
constexpr u32 CA_NO_HANDLE = 0xFFFFFFFF;

struct CaModeKey {
    u32 bCode32;                // D bit of the cached CS
    u32 bStack32;               // B bit of the cached SS
    u32 bAltGdt;                // a monitor GDT other than the first
    u32 uSegMask;               // the segment model's first mask
    u32 uCodeBase;              // 0 for 64-bit code and CPU modes from 12
    u32 uCodeLimit;             // 0xFFFFFFFF in the same cases
    u32 uCpuMode;
    u32 uHandle;                // CA_NO_HANDLE when no record matched
    u32 uPagingKey;
};

struct CaMode {
    CaModeKey Key;
    ListLink Link;              // in the mode list, least recently selected first
    ListLink CodePages;         // attachments of this mode's global code pages
};

struct CaGlobModes {
    CaMode* CurrentMode;
    SpinLock CaLock;
    ListLink Modes;
    u32 uFreeCount;
    u32 auFree[CA_MODE_COUNT];  // handles of free records
    u32 uHandlesAllocated;      // records handed out
    u32 uHandlesDisplaced;      // records evicted to make room
};
struct CaStateRecord {
    CaGlobModes GlobModesState;
};
extern CaStateRecord CaState;
extern CaMode CaModeHandle[CA_MODE_COUNT];

void CaInit();
// Makes the record that matches the current VCPU's state current; 1 when
// the current mode changed.
u32 CaSelectMode();
// The same for a key already built (its handle word is ignored).
u32 CaSelectKey(u32 vcpu, CaModeKey key);
// The current VCPU's key.
void CaBuildKey(u32 vcpu, CaModeKey* key);
u32 CaReleaseAllModes();
u32 CaModeGetHandle(const CaMode* mode);
CaMode* CaModeGet(u32 handle);
inline CaMode* CaCurrentMode() { return CaState.GlobModesState.CurrentMode; }

// Bits of ReGetModeCode (the translator's ReStubMode).
constexpr u32 RE_MODE_CODE16 = 0x1;
constexpr u32 RE_MODE_CODE32 = 0x2;
constexpr u32 RE_MODE_STACK16 = 0x4;
constexpr u32 RE_MODE_STACK32 = 0x8;
constexpr u32 RE_MODE_KERNEL = 0x10;
constexpr u32 RE_MODE_USER = 0x20;     // PM3 or V86
u32 ReGetModeCode(const CaMode* mode);

} // namespace Mon
