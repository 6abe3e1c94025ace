// The emulator's system-call instructions and IRET, as the fast system
// calls and fast monitor calls perform them.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The four instructions as the processor performs them (the fast
// system-call table's emulators); form64 selects the REX.W forms.
void SysenterEmulate();
void SysexitEmulate(u32 form64);
void SyscallEmulate();
void SysretEmulate(u32 form64);
// The protected-mode and long-mode IRET of an operand size in bytes (2, 4
// or 8), from RIP past the instruction.
void Iret(u32 vcpu, u8 size);

} // namespace Mon
