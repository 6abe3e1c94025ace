// Least form: loop emulation comes with the diagnostics.
#include "Dbg/LoopEmu.h"

namespace Mon {

void LoopEmuInit() {}

} // namespace Mon
