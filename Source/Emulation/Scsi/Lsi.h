// The LSI SCSI adapter: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host posted LSI replies (event bit 41).
void LsiProcessCompletions();

} // namespace Mon
