// The ring of protected guest pages the host changed
// (DIRTY_PROTECTED_PAGES_RBUF): the host writes a RAM swap index a page,
// VCPU 0 tells the page's handlers (PhyMemProcessClearPageQueue).
#pragma once

#include "MonTypes.h"

namespace Mon {

// The entry that stands for every protected page: the host writes it when
// the ring has no room for a swap index.
constexpr u32 PHY_DIRTY_PROTECTED_ALL = 0xFFFFFFFF;

} // namespace Mon
