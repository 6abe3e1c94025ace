// x87 instruction emulation: the D8-DF dispatcher, the copy of one
// instruction run on the guest's FPU state, and the x87 error reporting.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"

namespace Mon {

struct DcInstruction;
struct CallRegFrame;

// Operand kinds of FpuEmulation.
constexpr u32 FPU_KIND_REG = 11;
constexpr u32 FPU_KIND_REG_FLAGS = 12;
constexpr u32 FPU_KIND_MEM_READ = 13;
constexpr u32 FPU_KIND_MEM_WRITE = 14;

// Per VCPU: the current x87 instruction waits, so a pending error is
// reported before it runs.
extern volatile u32 g_FpuCheckPending[MAX_VCPUS];

// The guest's own x87 instruction and operand pointers, which the
// processor's loaded state does not hold after a copy has run: the copy's
// address and the monitor's operand buffer are there instead.
struct FpuGuestPointers {
    u32 bIpValid;       // FIP, FCS and FOP are the last copy's guest values
    u32 bDpValid;       // FDP and FDS likewise
    u64 uFip;
    u64 uFdp;
    u16 uFcs;
    u16 uFds;
    u16 uFop;
};
extern FpuGuestPointers g_FpuGuestPointers[MAX_VCPUS];

// Registers the FPU error interrupt source "fpu" (IRQ 13).
void FpuIrqInit();
// Lowers it (coprocessor port 0xF0).
void FpuIrqLower();

// Runs one x87 instruction on the host: size bytes of memory operand, kind
// as above.
void FpuEmulation(DcInstruction* instr, u32 size, u32 kind);
// Reports a pending unmasked x87 exception; returns only when none is.
void FpuCheckException();
// Reports the pending exception: #MF with CR0.NE, else IRQ 13 and the
// instruction is abandoned to run again after the guest's handler.
MON_NORETURN void FpuReportPending();

// In an interrupts-off region of that name: loads the guest's state and
// runs the copy on it (FpuRunCopy); a fault of the copy becomes the guest's
// exception.
void FpuRunGuestCopy(const char* region, const u8* code, u32 length, CallRegFrame* frame);

// FNINIT on the VCPU's guest state (also the coprocessor port 0xF1).
void Finit(u32 vcpu);
void FstswAx(DcInstruction* instr);
void Fstenv(DcInstruction* instr);
void Fldenv(DcInstruction* instr);
void Fsave(DcInstruction* instr);
void Frstor(DcInstruction* instr);

// Writes the guest's own pointers into an x87 environment of the 32-bit
// protected-mode layout (FNSTENV, the first 28 bytes of FNSAVE).
void FpuPatchEnvPointers(u32 vcpu, u8* env);
// The same for the legacy region of an FXSAVE or XSAVE image.
void FpuPatchFxPointers(u32 vcpu, u8* image);

} // namespace Mon
