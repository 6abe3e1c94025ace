// The guest code translator's state and its release.
#pragma once

#include "MonTypes.h"
#include "Core/Dpc.h"
#include "Core/RealTime.h"

namespace Mon {

struct ReTranslatorState {
    u32 m_bReInitialized;   // 1 once the translator is set up
    DpcRecord FlushDpc;     // ReFlushAllDpc
    RTimer CneTimer;        // CneTimerCallback
};
extern ReTranslatorState g_ReTranslator;

// Releases all translator state (a DPC routine).
void ReFlushAllDpc(u64 argument);
// The translator's idle timer.
void CneTimerCallback(u64 argument);

} // namespace Mon
