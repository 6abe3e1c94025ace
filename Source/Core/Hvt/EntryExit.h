// The hand-written entry and exit paths of the run loop (EntryExit.S). They
// take no arguments in the usual sense: they work on the VCPU's trap frame
// at the top of its monitor stack.
#pragma once

#include "MonTypes.h"

namespace Mon {

using EntryPath = void (*)();

extern "C" {

// Every VCPU's first entry into the monitor continues here: the first
// start, then the run loop, never to return.
void VcpuStartEntry();
// PrepareStartGuest (FastRestartInstr), then the GuestEntryTable slot of
// its result.
void PrepareStartGuestEntry();
void FastRestartInstrEntry();
// Into guest code from the frame: with GS, FS, DS and ES popped; with FS,
// DS and ES popped; with the segment registers already loaded.
void EnterGuestWithSegs();
void EnterGuestFsDsEs();
void EnterGuestRegs();
void EnterGuestRegsAlt();
// Back to the context an interrupt interrupted.
void ResumeAfterInterrupt();
// Common entries of the monitor IDT stubs; the stub leaves uErrorNo, uIntNo
// and uHndType of the trap frame on the stack.
void CommonInterruptEntry();      // exceptions
void CommonInterruptEntryAlt();   // NMI and the interrupt vectors

// Indexed by the results of PrepareStartGuest and FastRestartInstr (8
// slots), of ProcessInterrupt (3) and of the fast system-call gates and the
// guest-exception path (4; a result of 4 or more goes to
// PrepareStartGuestEntry).
extern const EntryPath GuestEntryTable[8];
extern const EntryPath InterruptExitTable[3];
extern const EntryPath FastSysctlExitTable[4];

} // extern "C"

} // namespace Mon
