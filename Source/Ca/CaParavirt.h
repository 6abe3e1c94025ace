// Guest-kernel patching.
#pragma once

#include "MonTypes.h"

namespace Mon {

// First start; non-zero on success.
u32 ZivaInit();

} // namespace Mon
