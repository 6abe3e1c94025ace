// The AHCI controller: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Command completions (event bit 18) and port events (bit 25) from the
// host.
void AhciProcessCompletions();
void AhciProcessPortEvents();

} // namespace Mon
