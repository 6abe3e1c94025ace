// Least forms: the cache pages are mapped with the frames window, and the
// high-memory stubs are not built.
#include "Re/Re.h"

namespace Mon {

u32 ReHandleCachePageFault(u64, u32) { return 0; }
void ReHiMemRecordAccess() {}

} // namespace Mon
