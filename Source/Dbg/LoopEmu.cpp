// Least form: loop emulation comes with the diagnostics.
#include "Dbg/LoopEmu.h"

namespace Mon {

void LoopEmuInit() {}
u32 LoopEmuCheck() { return 0; }
void LoopEmuStep() {}

} // namespace Mon
