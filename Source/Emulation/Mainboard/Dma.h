// ISA DMA.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Runs the pending ISA DMA transfers; called after every interrupt
// acknowledge.
void DmaProcessRequests();

} // namespace Mon
