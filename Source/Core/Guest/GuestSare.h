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

// Inside the main table: the guest workarounds, and the array of patched
// system-call cells with its element getter.
constexpr u32 GUEST_HACKS_SARE_RECORDS = 4;
extern const SareItem g_MonState_GuestHacks[GUEST_HACKS_SARE_RECORDS + 2];
extern const SareItem g_FastSysPatched_Element_array_element[3];
void* GetFastSysPatched(u32 index);

} // namespace Mon
