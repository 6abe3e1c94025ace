// The translator's cache size, which the monitor layout and the buffer
// declarations need before the translator starts.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Whether the translator may run at all: not under AMD-V, not switched off
// by the host's capability word or by "kernel.re.enable".
bool ReUsable();
// Bytes of the translation cache, 0 when the translator cannot be used.
u32 ReGetCacheSize();

} // namespace Mon
