// The tools gate's PCI form: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host completed a tools-gate request (event bit 17).
void ToolsGatePciOnHostCompletion();

} // namespace Mon
