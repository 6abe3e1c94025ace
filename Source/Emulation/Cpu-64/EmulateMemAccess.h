// Guest memory access for emulated instructions: segment-relative reads and
// writes with the architectural segment checks, and plain linear reads.
#pragma once

#include "MonTypes.h"

namespace Mon {

// size bytes at segment:offset; the segment index is in the low 16 bits of
// segWord. Return the bytes not transferred (0 = all); a guest fault is
// raised inside. The call-site number has no effect.
u32 ReadSegMem(u32 segWord, u64 offset, void* dst, u32 size, u32 site);
u32 WriteSegMem(u32 segWord, u64 offset, const void* src, u32 size, u32 site);

// Clears every VCPU's guest linear-to-physical translation cache (first
// start).
void LinPhysCacheResetAll();
// Empties one VCPU's cache (before each guest entry).
void LinPhysCacheFlush(u32 vcpu);

// size bytes at a guest linear address, read with the rights of the
// current privilege: 0 when they were read, non-zero when not. No fault is
// raised.
u32 ReadGuestLinear(u64 linear, void* dst, u32 size);

// Provisional, until guest linear memory is reachable: where ReadGuestLinear
// reads (null: nothing is readable).
using GuestLinearReader = u32 (*)(u64 linear, void* dst, u32 size);
extern GuestLinearReader g_pfnGuestLinearReader;

} // namespace Mon
