#include "Dc/Dc.h"

namespace Mon {

// No guest code patterns are recognised yet.
void DcFastDecodeInit() {}

} // namespace Mon
