#include "Core/PagingMonitor.h"

namespace Mon {

// Guest pages are not mapped into the monitor yet.
void* GuestLinToMonPtr(u64) { return nullptr; }

} // namespace Mon
