// Least form: the frames base, which the first-start preparation reads, and
// a layout that accepts every placement. The layout will check the
// placement, give the laid-out buffers their monitor addresses
// (MonBufLayout) and fill MonLayout.
#include "Core/MonLinSpace.h"

namespace Mon {

MonLayoutRecord MonLayout;

i32 InitMonitorStructure() { return 0; }

} // namespace Mon
