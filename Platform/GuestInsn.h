// Part of the platform stand-in; see Platform.h. The instructions the guest
// processor stops in front of (GuestCpu.h), as the simulated VMX and SVM
// read their operands and carry them out when their controls let them run.
#pragma once

#include "GuestCpu.h"

namespace Plat {

// 64-bit code: EFER.LMA with a CS of L set.
bool GuestCode64(const GuestCpuState& s);

// Past the instruction, as carried out: RIP wraps at the code size and
// the interrupt shadows end.
void GuestSkip(GuestCpuState* s, const GuestStop& st);

// The ModRM byte of a two-byte 0F xx /r instruction after its prefixes,
// and its REX prefix (0 without one).
u8 GuestModRm(const GuestStop& st, u8* rex);

// MOV to or from a control register: its number (with REX.R) and the
// general register.
struct GuestMovCr {
    u32 cr, gpr;
};
GuestMovCr GuestMovCrDecode(const GuestStop& st);

// A MOV to CR0, CR2, CR3 or CR4 carried out: paging on with EFER.LME
// enters IA-32e mode, paging off leaves it; a CR3 load empties the TLB but
// for global pages. A MOV that changes CR0.PE outside long mode runs in
// the guest processor (GuestCpuMoveToCr0), which saves the state into s:
// true then, with RIP already past the instruction.
bool GuestControlWrite(GuestCpuState* s, u32 cr, u64 value);

// IN, OUT, INS and OUTS: port, width and form. The address size and
// segment register (ES..GS as 0..5, DS unless overridden) are the string
// forms'.
struct GuestIo {
    u16 port;
    u32 size;            // 1, 2 or 4
    bool in, string, rep, immediate;
    u32 addressSize;     // 2, 4 or 8
    u32 segment;
};
GuestIo GuestIoDecode(const GuestCpuState& s, const GuestStop& st);
// An IN or OUT (not a string form) on the port bus.
void GuestIoCarryOut(GuestCpuState* s, const GuestIo& io);

// The linear address INVLPG names: base + index x scale + displacement,
// 32-bit (with the DS base) or 64-bit.
u64 GuestInvlpgAddress(const GuestCpuState& s, const GuestStop& st);

// RDMSR or WRMSR of ECX on the calling thread's processor; the FS and GS
// bases are the guest's segment bases.
void GuestMsrCarryOut(GuestCpuState* s, bool write);

// SYSCALL or SYSRET carried out in 64-bit code with the processor's STAR,
// LSTAR and FMASK: 0, or the fault it raises instead (6: #UD, 13: #GP(0)).
u32 GuestSystemCallCarryOut(GuestCpuState* s, const GuestStop& st, bool sysret);

// SYSENTER or SYSEXIT carried out as the processor manual has them: flat
// segments from IA32_SYSENTER_CS (CS and SS, then CS + 16 and + 24 with
// RPL 3, + 32 and + 40 for a 64-bit SYSEXIT), ESP and EIP from the MSRs
// or from ECX and EDX; 0, or the fault raised instead (6: #UD, AMD in long
// mode; 13: #GP(0) in real mode, with no SYSENTER_CS, or a SYSEXIT above
// CPL 0).
u32 GuestSysenterCarryOut(GuestCpuState* s, const GuestStop& st, bool sysexit);

// MOV to or from a debug register: its number, the general register and
// the direction; carried out on DR7 of the guest and the calling thread's
// processor's DR0-DR6.
struct GuestMovDr {
    u32 dr, gpr;
    bool read;
};
GuestMovDr GuestMovDrDecode(const GuestStop& st);
void GuestMovDrCarryOut(GuestCpuState* s, const GuestMovDr& mov);

} // namespace Plat
