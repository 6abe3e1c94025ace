// The types of Mtrr.h, by value in monitor state: the prototypes stay
// in Mtrr.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct PhyMemRange;

// The variable-range and fixed-range MTRRs the emulated MTRRs offer the guest.
constexpr u8 MTRR_VAR_COUNT = 8;
constexpr u8 MTRR_FIXED_COUNT = 11;

// Memory type codes, as MTRRs and PAT entries hold them (UC- in PAT only).
enum MemType : u32 {
    MEM_TYPE_UC = 0,
    MEM_TYPE_WC = 1,
    MEM_TYPE_WT = 4,
    MEM_TYPE_WP = 5,
    MEM_TYPE_WB = 6,
    MEM_TYPE_UC_MINUS = 7,
};

} // namespace Mon
