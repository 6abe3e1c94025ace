// Lazy switching of the guest's FPU, SSE and AVX state.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Per VCPU: the guest's FPU state is on the processor.
extern volatile u32 g_FpuGuestStateLoaded[MAX_VCPUS];

// Registers the FPU error interrupt source (first start).
void FpuIrqInit();

// Puts the monitor's state back if the guest's was loaded; returns whether
// it was. Interrupts off.
u32 FpuSaveGuestState();
// Makes the guest's state current; returns whether it was already.
// Interrupts off.
u32 FpuLoadGuestState();
// Resets a VCPU's guest x87 and SSE state (FCW 0x37F, MXCSR 0x1F80).
void FpuInitRaw(u32 vcpu);
// Resets a VCPU's guest x87 state as FNINIT does (coprocessor port 0xF1).
void Finit(u32 vcpu);
// Lowers the FPU error interrupt (coprocessor port 0xF0).
void FpuIrqLower();

} // namespace Mon
