// Guest exception vectors, and a guest fault noted where it happened (an
// instruction fetch, a guest memory transfer) and raised later by the one
// who used what was transferred.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum ExceptionVector : u32 {
    VEC_DE = 0,
    VEC_DB = 1,
    VEC_NMI = 2,
    VEC_BP = 3,
    VEC_OF = 4,
    VEC_BR = 5,
    VEC_UD = 6,
    VEC_NM = 7,
    VEC_DF = 8,
    VEC_TS = 10,
    VEC_NP = 11,
    VEC_SS = 12,
    VEC_GP = 13,
    VEC_PF = 14,
    VEC_MF = 16,
    VEC_AC = 17,
    VEC_XM = 19,
};

struct GuestFaultInfo {
    u32 uVector;
    u32 uErrorCode;
    u64 uFaultAddress;   // CR2 for #PF
};

} // namespace Mon
