// Provisional: the monitor linear space arrives with the buffer registry.
// The layout will check the placement, give the laid-out buffers their
// monitor addresses (MonBufLayout) and fill MonLayout.
#include "Core/MonLinSpace.h"

namespace Mon {

i32 InitMonitorStructure() { return 0; }

} // namespace Mon
