#include "Core/PagingDump.h"

namespace Mon {

// There are no guest or shadow tables to walk yet.
void PagingPrintLinearInfo(u64) {}

} // namespace Mon
