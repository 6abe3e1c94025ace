#include "Emulation/Cpu-64/EmulateMemAccess.h"

namespace Mon {

GuestLinearReader g_pfnGuestLinearReader;

// Segment checks and guest memory are not reachable yet: nothing moves.
u32 ReadSegMem(u32, u64, void*, u32 size, u32) { return size; }
u32 WriteSegMem(u32, u64, const void*, u32 size, u32) { return size; }

// Least form: the translation caches come with the guest memory access.
void LinPhysCacheResetAll() {}
void LinPhysCacheFlush(u32) {}

u32 ReadGuestLinear(u64 linear, void* dst, u32 size)
{
    return g_pfnGuestLinearReader ? g_pfnGuestLinearReader(linear, dst, size) : 1;
}

} // namespace Mon
