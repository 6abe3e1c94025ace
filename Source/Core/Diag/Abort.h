// The abort path: the end of every failed consistency check.
#pragma once

#include "MonTypes.h"
#include "Diag.h"

namespace Mon {

// The formatted message of the most recent AbortRaw.
extern char g_AbortMessage[256];
// Set by the first AbortRaw, which alone writes the abort report; never
// cleared.
extern volatile u32 g_uFirstAborter;
// Per VCPU: entries into AbortRaw, which never returns. A later entry on
// the same VCPU is a fault inside the abort path itself.
extern volatile u32 g_auAbortEntries[MAX_VCPUS];

} // namespace Mon
