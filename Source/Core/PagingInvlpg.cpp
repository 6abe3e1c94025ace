// Least form of the guest's INVLPG in the shadow paging: the whole current
// root is flushed, which drops the page with the rest. The page-exact form
// comes with the shadow-coherence work.
#include "Core/PagingCache.h"

namespace Mon {

void GuestInvlpg(u64) { PagingCacheFlushCurrentRoot(); }

} // namespace Mon
