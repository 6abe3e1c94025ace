// The frames window: each VCPU's shared record, the indirect-branch cache,
// the statistics page and the translation cache, in 4 MB of the guest's
// linear address space from the frames base.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u64 RE_FRAMES_WINDOW = 0x400000;
constexpr u64 RE_IBCACHE_BYTES = 0x80000;
constexpr u16 RE_SYSSEG_SELECTOR = 0xFFC0;

// Window addresses for the machine's VCPU count.
u64 ReFrameIbCache();
u64 ReFrameStatPage();
u64 ReFrameCache();

u32 ReGetBuffers();
u32 ReFreeBuffers();
void ReMapFrames();
// Maps the shared records, the indirect-branch cache and the statistics
// page at their window addresses.
void ReMapFramesData();
// Places the head stubs at the start of the empty cache; the monitor side
// of jmp.ib2m.
u64 ReStartCache();

} // namespace Mon
