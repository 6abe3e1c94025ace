// The types of DevIrq.h, by value in monitor state: the prototypes stay
// in DevIrq.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"

namespace Mon {

constexpr u32 IRQ_LINES = 24;
// ApicInt: the IOAPIC pin is the one of PicInt.
constexpr u32 DEVIRQ_SAME_IRQ = 124;
// The level flag: bit 0 set for a level-triggered source.
constexpr u16 DEVIRQ_LEVEL = 0x1;
constexpr u16 DEVIRQ_EDGE = 0x0;

struct DevIrqInfo {
    u32 PicInt;                 // the IRQ number; below 16 also the PIC input
    u32 PicMask;                // its bit in IrqLine[PicInt]; 0 = not registered
    u32 ApicInt;                // the IRQ whose IOAPIC pin it drives
    u32 ApicMask;               // its bit in IrqLine[ApicInt]
    char name[16];
    ListLink Link;              // in the registered-source list
    u16 uLevelFlag;
};

// Appends ":" and the name of every registered source for which predicate
// holds, or ":none"; the characters written, or a negative formatting error.
using DevIrqPredicate = u32 (*)(u64 key, const DevIrqInfo* source);

} // namespace Mon
