// The types of Mbox.h, by value in monitor state: the prototypes stay
// in Mbox.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u64 MBOX_ADDRESS = 0xF0000;

enum MboxId : u32 {
    MBOX_VERSION = 0,            // "MVER"
    MBOX_PLATFORM_FLAGS = 1,     // "HFLG"
    MBOX_SERIAL1 = 2,            // "SRL1" to "SRL4"
    MBOX_PARALLEL1 = 6,          // "VNT1" to "VNT3"
    MBOX_OS_FAMILY = 9,          // "GOST"
    MBOX_OS_VERSION = 10,        // "GOSN"
    MBOX_BATTERY = 11,           // "BATC"
    MBOX_BIOS_FLAGS = 12,        // "BFLG"
    MBOX_FLOPPY_TYPES = 13,      // "FDCP"
    MBOX_LEGACY_FREE = 14,       // "LFRE"
    MBOX_REPORT_HIBERNATE = 15,  // "S4SP"
    MBOX_GENERATION_ID0 = 16,    // "GID0" to "GID3"
    MBOX_END = 20,               // "INVF", never set
    MBOX_VALUES = 21,
};

constexpr u32 MBOX_VERSION_VALUE = 0x10000;

// g_MboxState: the monitor's copy of the block.
struct MboxState {
    u32 auValues[MBOX_VALUES];
};

extern MboxState g_MboxState;

} // namespace Mon
