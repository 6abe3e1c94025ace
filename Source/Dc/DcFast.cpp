#include "Dc/Dc.h"

namespace Mon {

// No guest code patterns are recognised yet.
void DcFastDecodeInit() {}

u32 DcFastEmulate(u32, u64, u32, u32) { return 0xFFFFFFFF; }

} // namespace Mon
