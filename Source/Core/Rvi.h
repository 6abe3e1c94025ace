// RVI nested paging of the AMD-V back end: its start-up and the
// nested-paging hooks it fills.
#pragma once

#include "MonTypes.h"
#include "Core/Hvt.h"

namespace Mon {

// At AMD-V start-up: installs the RVI hooks when nested paging is allowed.
void RviStartup();
// One VCPU onto RVI nested paging, or back to shadow paging.
void RviActivateVcpu(u32 vcpu);
void RviDeactivateVcpu(u32 vcpu);
// A nested page fault (error code, guest page); 0 when handled.
u32 RviMap(u64 errorCode, u64 guestPage);

extern const NESTED_PAGING_HOOKS RviNestedPagingHooks;

} // namespace Mon
