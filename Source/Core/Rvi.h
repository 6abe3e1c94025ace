// RVI nested paging of the AMD-V back end: its start-up and the
// nested-paging hooks it fills.
#pragma once

#include "MonTypes.h"
#include "Core/Hvt.h"

namespace Mon {

// At AMD-V start-up: installs the RVI hooks when nested paging is allowed.
void RviStartup();

extern const NESTED_PAGING_HOOKS RviNestedPagingHooks;

} // namespace Mon
