// The paravirtual interfaces' state-descriptor tables and their record
// counts.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct SareItem;

constexpr u32 HV_SARE_RECORDS = 7;
extern const SareItem g_HvState_Sys[HV_SARE_RECORDS + 2];

constexpr u32 KVM_SARE_RECORDS = 7;
extern const SareItem g_Kvm_Sys[KVM_SARE_RECORDS + 2];

} // namespace Mon
