// The translator's cache size, which the monitor layout and the buffer
// declarations need before the translator starts, and the translator state
// the run loop and the exception handlers read.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Whether the translator may run at all: not under AMD-V, not switched off
// by the host's capability word or by "kernel.re.enable".
bool ReUsable();
// Bytes of the translation cache, 0 when the translator cannot be used.
u32 ReGetCacheSize();

struct RE_CACHE_STATE {
    u32 bCneInitialized;
    u32 bEntered;
    u64 uCodeSegBase;           // of translated code's selector 0xFFB8; 0 when flat
    // The translation cache's start on the monitor side and on the guest
    // side of its mapping: a guest RIP in translated code plus the code
    // segment base is a monitor-side cache address.
    u64 uMonCacheStart;
    u64 uGuestCacheStart;
    u32 uSysenterRecord;        // 0xFFFFFFFF while unset
    u32 bFastSysenter;
};
extern RE_CACHE_STATE ReCacheState;

} // namespace Mon
