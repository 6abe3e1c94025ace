// Loop emulation: every guest instruction emulated, for diagnosis.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Reads its settings (first start).
void LoopEmuInit();

} // namespace Mon
