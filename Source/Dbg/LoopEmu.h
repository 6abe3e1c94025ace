// Loop emulation: every guest instruction emulated, for diagnosis.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Reads its settings (first start).
void LoopEmuInit();
// While loop emulation is on: non-zero when the next instruction is to be
// emulated, and the step that emulates it.
u32 LoopEmuCheck();
void LoopEmuStep();

} // namespace Mon
