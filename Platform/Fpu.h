// Part of the platform stand-in; see Platform.h. The simulated processor's
// x87, SSE and AVX registers of each VCPU thread.
//
// The registers the monitor loads and saves (HwXRstor, HwXSave, HwFxRstor,
// HwFxSave) and on which it runs its copies of guest instructions
// (HwFpuCall) are an image per thread. Each of those operations puts the
// image on the real processor, runs the real instruction on it and takes
// it back, all in assembly (FpuSwap.S), and gives the thread its own
// registers again; so stand-in and library code never run on the guest's
// registers, whatever the monitor keeps loaded between its calls.
//
// The FPU code buffers of the VCPUs are one writable and executable
// mapping. A fault of a copy in a buffer is a fault of monitor code: it
// reaches the monitor's exception path (Traps.h), which returns to the
// copy's recovery exit.
#pragma once

#include "Cpu.h"

namespace Plat {

// The standard XSAVE layout of x87, SSE and AVX state.
constexpr u32 FPU_IMAGE_SIZE = 832;

// The calling thread's registers as after power-on: all zero, FCW 0x37F,
// MXCSR 0x1F80.
void FpuResetThread();

// A stay at the host uses the processor's vector registers for the host's
// own work: the calling thread's registers get other contents, derived
// from seed (every x87, XMM and upper YMM register, the control words
// kept valid).
void FpuHostUse(u64 seed);

// A guest processor that ran on the calling thread's registers may go on
// holding them, as a processor keeps its registers until something saves
// them: `settle` puts them back into the thread's image, and runs once,
// before anything here next reads or writes the registers (FpuSettle).
void FpuHeldElsewhere(void (*settle)());
// Whether the registers are still held by that `settle`'s holder: nothing
// read or wrote them since.
bool FpuStillHeldBy(void (*settle)());
// The registers back from their holder now, if one holds them.
void FpuSettle();

// The calling thread's registers as XSAVE stores them, mask x87 | SSE | AVX.
void FpuReadImage(u8 out[FPU_IMAGE_SIZE]);
// The calling thread's registers from such an image (its header is the
// stand-in's own: every component present).
void FpuWriteImage(const u8 image[FPU_IMAGE_SIZE]);

} // namespace Plat
