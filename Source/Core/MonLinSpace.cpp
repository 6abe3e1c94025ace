// Provisional: the monitor page tables do not exist yet, so there is no
// entry to mark.
#include "Core/MonLinSpace.h"

namespace Mon {

MonLayoutRecord MonLayout;

void MadSetCacheDisable(MAD*, u64, u64, u32) {}

} // namespace Mon
