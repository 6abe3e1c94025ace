// Memory self-tests of guest memory, switched on by settings.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The corruption test, then the locking test (end of the first start).
void MonTestMemRun();
// "kernel.test.mem_curruption": pattern over guest RAM; ends the VM.
void MonTestMemCorruption();
// "kernel.test.mem_locking" iterations of bringing every swap page in and
// giving it back; ends the VM.
void MonTestMem();

} // namespace Mon
