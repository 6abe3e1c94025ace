// The guest's breakpoints as monitor state holds them; the emulator's data
// breakpoints (Emulation/Cpu-64/DataBp.h) act on them.
#pragma once

#include "MonTypes.h"

namespace Mon {

// One guest breakpoint as DR7 and DRn give it.
struct GuestBreakPointInfo {
    u32 uType;              // R/W field: 0 execute, 1 write, 2 I/O, 3 read or write
    u32 uLengthCode;        // LEN field
    u32 uAddress;           // low 32 bits of DRn
    u32 uAddressCopy;
    u32 uAlignedAddress;    // rounded down to the length
    u32 uLength;            // 1, 2, 8 or 4 bytes
};

} // namespace Mon
