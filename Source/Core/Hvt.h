// Hardware-assisted virtualisation: what the rest of the monitor asks of it.
#pragma once

#include "MonTypes.h"

namespace Mon {

// At open: chooses between VT-x and AMD-V from the host's capability word
// and the processor, and sets MonState.Param.bHvtSupport.
void HvtDetectSupport();

} // namespace Mon
