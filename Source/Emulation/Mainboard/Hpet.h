// The HPET, as far as the legacy timers need it.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Bits 0-1 of the general configuration (enable, legacy replacement):
// while nonzero the PIT does not raise IRQ 0 nor the clock IRQ 8.
u64 HpetGeneralConfigActive();

} // namespace Mon
