// Least form: the shadow page cache comes with shadow paging.
#include "Core/PagingCache.h"

namespace Mon {

void PagingInit() {}

} // namespace Mon
