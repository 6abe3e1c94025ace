// The BusLogic SCSI adapter: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host finished BusLogic requests (event bit 19).
void BusLogicProcessCompletions();

} // namespace Mon
