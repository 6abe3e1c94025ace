// Lazy switching of the guest's FPU, SSE and AVX state, and the running of
// generated copies of guest instructions on it.
#pragma once

#include "MonTypes.h"
#include "Core/LowLevel.h"

namespace Mon {

struct GuestSwitchStack;

// The standard XSAVE layout of x87, SSE and AVX state.
constexpr u32 FPU_AREA_SIZE = 832;
constexpr u32 FPU_AREA_FCW = 0;
constexpr u32 FPU_AREA_FSW = 2;
constexpr u32 FPU_AREA_FTW = 4;
constexpr u32 FPU_AREA_FOP = 6;
constexpr u32 FPU_AREA_FIP = 8;
constexpr u32 FPU_AREA_FCS = 12;
constexpr u32 FPU_AREA_FDP = 16;
constexpr u32 FPU_AREA_FDS = 20;
constexpr u32 FPU_AREA_MXCSR = 24;
constexpr u32 FPU_AREA_MXCSR_MASK = 28;
constexpr u32 FPU_AREA_ST0 = 32;
constexpr u32 FPU_AREA_XMM0 = 160;
constexpr u32 FPU_AREA_LEGACY_SIZE = 512;
constexpr u32 FPU_AREA_XSTATE_BV = 512;
constexpr u32 FPU_AREA_HEADER_SIZE = 64;
constexpr u32 FPU_AREA_AVX = 576;
constexpr u32 FPU_AREA_AVX_SIZE = 256;

constexpr u64 XCR0_X87 = 0x1;
constexpr u64 XCR0_SSE = 0x2;
constexpr u64 XCR0_YMM = 0x4;

constexpr u16 FSW_ES = 0x80;

struct MON_ALIGNED(64) FpuSaveArea {
    u8 abBytes[FPU_AREA_SIZE];
};

// Per VCPU: the guest's state while it is not on the processor, the
// monitor's own while the guest's is, whether the guest's is, and the CR0
// last written to the processor.
extern FpuSaveArea g_FxGuestSave[MAX_VCPUS];
extern FpuSaveArea g_FxMonitorSave[MAX_VCPUS];
extern volatile u32 g_FpuGuestStateLoaded[MAX_VCPUS];
extern u64 g_HostCr0Cache[MAX_VCPUS];

// Puts the guest's state on the processor if it is not there; returns
// whether it was. Interrupts off.
u32 FpuLoadGuestState();
// Takes the guest's state off the processor if it is there; returns
// whether it was. Interrupts off.
u32 FpuSaveGuestState();
// Processor CR0: the monitor's template (guestMode 0) or the value for the
// guest's FPU bits (1). Written only when it changes.
void FpuUpdateHostCr0(u32 guestMode);

// XSAVE or XRSTOR of an area under the VCPU's MonitorXcr0 (the restore
// writes the mask into XSTATE_BV first), FXSAVE or FXRSTOR without XSAVE.
void FpuStateSave(FpuSaveArea* area);
void FpuStateRestore(FpuSaveArea* area);
void FxSaveRaw(FpuSaveArea* area);
void FxRstorRaw(FpuSaveArea* area);
void XSaveRaw(FpuSaveArea* area, u64 mask);
// Writes mask into the area's XSTATE_BV, then XRSTOR with it.
void XRstorRaw(FpuSaveArea* area, u64 mask);

// The guest FPU reset: FCW 0x37F, MXCSR 0x1F80, everything else zero.
void FpuInitRaw(u32 vcpu);

// Runs code (length bytes, a return appended) in the current VCPU's FPU
// code buffer with the frame's registers, on the loaded guest state: the
// caller has loaded it inside its interrupts-off region. Returns 0, or the
// vector of a fault the code raised.
u32 FpuRunCopy(const u8* code, u32 length, CallRegFrame* frame);
// The guest's exception for a fault of a copy: #MF as a pending x87
// error, #XM (#UD with CR4.OSXMMEXCPT clear), #UD, #NM, #GP(0). Does not
// return.
MON_NORETURN void FpuRaiseCopyFault(u32 vector);

// From the monitor's exception path: a fault inside the VCPU's FPU code
// buffer while a copy runs resumes at the copy's recovery exit; true when
// it was one.
bool FpuCopyFaultRecover(u32 vcpu, u32 vector, GuestSwitchStack* frame);

// The live guest state into g_FxGuestSave, keeping it loaded. Interrupts off.
void FpuSyncGuestSave(u32 vcpu);

} // namespace Mon
