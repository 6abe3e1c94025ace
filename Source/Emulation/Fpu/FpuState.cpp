#include "Emulation/Fpu/FpuState.h"
#include "Core/VcpuState.h"

namespace Mon {

volatile u32 g_FpuGuestStateLoaded[MAX_VCPUS];

// Least form: tracks which state is current; the save areas and the
// XSAVE/XRSTOR switch come with the FPU emulation.
u32 FpuSaveGuestState()
{
    u32 n = GetCurrentVcpuNumber();
    u32 loaded = g_FpuGuestStateLoaded[n];
    g_FpuGuestStateLoaded[n] = 0;
    return loaded;
}

u32 FpuLoadGuestState()
{
    u32 n = GetCurrentVcpuNumber();
    u32 loaded = g_FpuGuestStateLoaded[n];
    g_FpuGuestStateLoaded[n] = 1;
    return loaded;
}

// Least form: the interrupt source comes with the interrupt controllers.
void FpuIrqInit() {}

// Least form: the guest's save area comes with the FPU emulation.
void FpuInitRaw(u32) {}
void Finit(u32) {}

// Least form: the interrupt source comes with the FPU emulation.
void FpuIrqLower() {}

} // namespace Mon
