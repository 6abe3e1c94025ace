// Port I/O of the emulated IN, OUT, INS and OUTS, and of translated code.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The TSS I/O permission bitmap for an access of size bytes at port by the
// current VCPU (CPL above IOPL, or virtual-8086 mode): returns when the
// bitmap grants it, else raises #GP(0) (#TS(0) for a TSS too short to hold
// the map base).
void IoCheckPermissions(u16 port, u32 size);

// IN on behalf of translated code, which runs it only where CPL is at most
// IOPL: the value goes to AL, AX or the low half of RAX.
void IoInFromStub(u16 port, u32 size);

} // namespace Mon
