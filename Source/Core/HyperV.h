// The Hyper-V interface offered to guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Non-zero while the interface is offered ("kernel.hyperv").
extern u32 g_bHvEnabled;

// The interface state and its flag (first start).
void HvInit();

} // namespace Mon
