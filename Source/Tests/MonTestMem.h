// Memory self-tests of guest memory, switched on by settings.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The corruption test, then the locking test (end of the first start).
void MonTestMemRun();

} // namespace Mon
