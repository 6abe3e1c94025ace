// Part of the platform stand-in; see Platform.h. The processor of the
// translation cache: translated code is 32-bit and 16-bit code for the
// compressed ring, which a process cannot run natively, so it runs on the
// guest processor (GuestCpu.h) in the monitor's own context (its control
// registers and tables, long mode, the code in a compatibility-mode
// segment), byte for byte as the cache holds it, until it leaves for the
// monitor. What leaves is what the processor would have delivered: a fault
// or trap, a software interrupt (the INT 0x18 exits of 16-bit stubs), the
// SYSENTER or SYSCALL of a fast call, or a host interrupt taken at a block
// boundary outside the entry vector.
#pragma once

#include "GuestCpu.h"
#include "GuestExecutor.h"

namespace Plat {

enum class TranslatedExitKind : u8 {
    Exception,          // a fault (RIP at it) or a trap (RIP past it)
    SoftwareInterrupt,  // INT n, INT3, INTO, INT1: RIP past the instruction
    Sysenter,           // RIP at the SYSENTER
    Syscall,            // RIP at the SYSCALL (the fast call of AMD hosts)
    HostInterrupt,      // RIP at the next instruction
};

struct TranslatedExit {
    TranslatedExitKind kind = TranslatedExitKind::Exception;
    u32 vector = 0;
    u32 errorCode = 0;          // where the vector has one
    u64 cr2 = 0;                // #PF
    u8 length = 0;              // SoftwareInterrupt, Syscall: the instruction's
    u64 executed = 0;           // instructions run in the stay
};

// Runs from *state (CPL above 0, long mode) until the code leaves; *state
// is the processor's then. Privileged instructions raise #GP(0), I/O ones
// too (the compressed ring is above IOPL), CPUID, PAUSE, RDTSC and RDTSCP
// run. The host interrupt is taken when interruptsOn is set.
TranslatedExit GuestTranslatedRun(GuestCpuState* state, bool interruptsOn);

// Whether the hosted IRETQ enters translated code: its code selector is
// the translator's code or entry-vector selector.
bool GuestEntersTranslated(const GuestState& entry);
// The guest-processor state of such an entry: the IRET frame's registers,
// the monitor's control registers, EFER, GDTR and IDTR, the segments as
// the monitor's GDT describes them. And back: the registers and selectors
// of the state after the run, into the executor's record.
GuestCpuState GuestTranslatedStateOf(const GuestState& entry);
void GuestTranslatedStore(const GuestCpuState& s, GuestState* entry);

// For tests of the monitor's fast system-call gates without its run loop:
// the SYSENTER or SYSCALL that ended a stay (state as the stay left it) is
// carried out through this thread's MSRs into the monitor's gate, whose
// handler and exit path run as they do after any stay; the exit path's
// IRETQ into guest code then comes back here with its state in *next
// instead of running guest code. False when the processor refuses the
// instruction (no entry in the MSRs).
bool GuestFastCallThroughMonitor(GuestState& state, const TranslatedExit& exit, GuestState* next);

} // namespace Plat
