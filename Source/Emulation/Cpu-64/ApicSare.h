// The local APICs' state-descriptor table and its record count.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct SareItem;
constexpr u32 APIC_SARE_RECORDS = 2;
extern const SareItem g_MonPvShare_LocalAPIC[APIC_SARE_RECORDS + 2];

} // namespace Mon
