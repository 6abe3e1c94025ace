// Guest-kernel patching: the hooks event injection calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Moves the guest state out of a patched-code thunk before an injection.
void ZivaFixupBeforeInjection();

} // namespace Mon
