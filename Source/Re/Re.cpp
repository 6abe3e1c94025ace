// Least forms: no block is translated yet.
#include "Re/Re.h"

namespace Mon {

ReBlock* ReFindBlock(u64, u64, u32) { return nullptr; }
u32 ReHandleCachePageFault(u64, u32) { return 0; }
void ReHiMemRecordAccess() {}

} // namespace Mon
