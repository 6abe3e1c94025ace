// The guest-physical range table and the per-page records.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Builds the range table (first start, before the devices).
void PhyMemInit();
// Runs the pages the host queued for clearing (a monitor device's event).
void PhyMemProcessClearPageQueue();

} // namespace Mon
