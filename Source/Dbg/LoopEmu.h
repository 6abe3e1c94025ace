// Loop emulation: guest instructions emulated one a pass of the run loop,
// always or from a change of mode class or of CR3 on, for diagnosis where
// direct or hardware-assisted execution hides a problem.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"

namespace Mon {

// A VCPU's mode class: 5 virtual-8086, 4 real, the CPL in protected mode,
// 8 + CPL in compatibility mode and 12 + CPL in 64-bit code.
constexpr u32 LOOP_EMU_CLASS_REAL = 4;
constexpr u32 LOOP_EMU_CLASS_V86 = 5;
constexpr u32 LOOP_EMU_CLASS_COMPAT = 8;
constexpr u32 LOOP_EMU_CLASS_LONG = 12;

// Modes of MonState.Param.uLoopEmulation.
constexpr u32 LOOP_EMU_OFF = 0;
constexpr u32 LOOP_EMU_ALWAYS = 1;
constexpr u32 LOOP_EMU_ON_CLASS_CHANGE = 2;
constexpr u32 LOOP_EMU_ON_CR3_CHANGE = 3;
constexpr u32 LOOP_EMU_OFF_TOO = 15;
constexpr u32 LOOP_EMU_ON_CPL = 16;        // 16 + CPL in any protected class
constexpr u32 LOOP_EMU_ON_CLASS = 32;      // 32 + class
// The modes that follow the mode class.
constexpr u64 LOOP_EMU_CLASS_MODES = 0xFFFF000F0004;

struct LoopEmuVcpu {
    u32 uEmulating;     // the last decision
    u32 uLastClass;
    u64 uLastCr3;
    u32 uRemaining;     // instructions left to emulate while uIcnt is not 0
};

struct LoopEmuState {
    u32 uMode;          // "kernel.emulation_loop", the monitor parameter uLoopEmulation
    u32 uIcnt;          // "kernel.emu_loop_icnt": instructions after a trigger, 0 no limit
    u32 bModeTracking;
    u32 bCr3Tracking;
    LoopEmuVcpu Vcpu[MAX_VCPUS];
};
extern LoopEmuState g_LoopEmu;

// Reads the settings, sets up every VCPU's record and, when a mode is
// chosen, has the run loop ask LoopEmuCheck (first start).
void LoopEmuInit();
// 1 when the current VCPU is to emulate its next instruction, else 0.
u32 LoopEmuCheck();
// Emulates one guest instruction of the VCPU.
void LoopEmuStep(u32 vcpu);
u32 LoopEmuModeClass(u32 vcpu);

} // namespace Mon
