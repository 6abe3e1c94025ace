// The hand-written entry and exit paths of the run loop (EntryExit.S).
#pragma once

#include "MonTypes.h"

namespace Mon {

extern "C" {

// Common entries of the monitor IDT stubs; the stub leaves uErrorNo, uIntNo
// and uHndType of the trap frame on the stack.
void CommonInterruptEntry();      // exceptions
void CommonInterruptEntryAlt();   // NMI and the interrupt vectors
// Where every VCPU's first entry into the monitor continues: the first
// start, then the run loop, never to return.
void VcpuStartEntry();

} // extern "C"

} // namespace Mon
