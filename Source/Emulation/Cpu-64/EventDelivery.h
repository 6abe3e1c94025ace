// Software delivery of interrupts and exceptions through the guest's IVT or
// IDT, and the stack of a privilege level from the guest's current TSS.
// IntDeliverException and IntDeliverEvent are declared in Emulate.h.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Interrupt and trap gate transfer: gate points at the raw 8- or 16-byte
// gate, target is its offset; rflagsExtra is ORed into the pushed RFLAGS
// (RF for an exception).
void IntTrapIntGate(const u64* gate, u64 target, u32 hasErrorCode, u16 errorCode, u64 rflagsExtra);
// Task-gate transfer to the TSS selector: the switch, the error code on the
// new task's stack and the new RIP's check.
void IntTaskGate(u16 tssSelector, u32 hasErrorCode, u16 errorCode);

// The stack for ring (or, in long mode with ist 1 to 7, the IST slot) from
// the current TSS; raises #TS when TR is unusable, not a busy TSS or too
// short. In long mode the SS selector is 0.
void GetStackForRing(u32 ring, u32 ist, u16* ss, u64* sp);

} // namespace Mon
