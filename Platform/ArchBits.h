// Architectural bits of the control registers, EFER and RFLAGS, as the
// processor manuals give them: the stand-in keeps its own names apart from
// the monitor's headers.
#pragma once

#include "MonTypes.h"

namespace Plat {

constexpr Mon::u64 CR0_PE = 1, CR0_WP = 1ull << 16, CR0_NW = 1ull << 29, CR0_CD = 1ull << 30, CR0_PG = 1ull << 31;
constexpr Mon::u64 CR4_PSE = 1ull << 4, CR4_PAE = 1ull << 5, CR4_PGE = 1ull << 7, CR4_PCIDE = 1ull << 17,
                   CR4_SMEP = 1ull << 20;
constexpr Mon::u64 EFER_SCE = 1, EFER_LME = 1ull << 8, EFER_LMA = 1ull << 10, EFER_NXE = 1ull << 11;
constexpr Mon::u64 RFLAGS_TF = 1ull << 8, RFLAGS_IF = 1ull << 9, RFLAGS_OF = 1ull << 11, RFLAGS_NT = 1ull << 14,
                   RFLAGS_RF = 1ull << 16, RFLAGS_VM = 1ull << 17, RFLAGS_AC = 1ull << 18;

} // namespace Plat
