// The state table of a row whose device keeps nothing across a save and
// resume: the row says so, so that a row without its table is an error.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct SareItem;
extern const SareItem g_SareNoState[2];
#define SARE_NO_STATE ::Mon::g_SareNoState

} // namespace Mon
