// Least form: the working set holds no pages until the physical memory
// manager exists, so there is nothing to give back.
#include "Core/Ws.h"

namespace Mon {

i32 WsFree(i32, u32) { return 0; }
void WsFreeBatch() {}

} // namespace Mon
