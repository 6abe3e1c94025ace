// Guest-specific workarounds.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Sets the workaround flags by guest OS type (first start); non-zero on
// success.
u32 GuestHacksInit();

} // namespace Mon
