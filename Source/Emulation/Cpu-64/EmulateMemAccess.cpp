#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/VcpuState.h"

namespace Mon {

GuestLinearReader g_pfnGuestLinearReader;

// Segment checks and guest memory are not reachable yet: nothing moves.
u32 ReadSegMem(u32, u64, void*, u32 size, u32) { return size; }
u32 WriteSegMem(u32, u64, const void*, u32 size, u32) { return size; }

// Least form: the translation caches come with the guest memory access.
void LinPhysCacheResetAll() {}
void LinPhysCacheFlush(u32) {}
void LinPhysCacheInsert(u64, u32, u32) {}

// Least form: identity while paging is off, else the mode's walk.
u64 LinearToPhysPage(u64 linear, u32 flags)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u32 mode = GetGuestPagingMode(vcpu);
    if (mode == GUEST_PAGING_OFF)
        return (linear & GuestPhysAddrMask()) >> PAGE_SHIFT;
    GuestPageWalkFn walk = g_GuestPagingModeInfo[mode].pfnWalk;
    u64 physical;
    u32 error = 0;
    if (!walk || walk(linear, &physical, &error, flags) != 0)
        return ~0ull;
    return physical >> PAGE_SHIFT;
}

u32 ReadGuestLinear(u64 linear, void* dst, u32 size)
{
    return g_pfnGuestLinearReader ? g_pfnGuestLinearReader(linear, dst, size) : 1;
}

} // namespace Mon
