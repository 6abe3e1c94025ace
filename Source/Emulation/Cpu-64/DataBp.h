// Emulated data breakpoints: guest breakpoints on data that the monitor's
// own accesses to guest memory can hit.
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

constexpr u32 GUEST_BREAKPOINTS = 4;

// Turns pending hits into the VCPU's #DB request; non-zero when there were
// any.
u32 DataBpDeliverPending(u32 vcpu);
// Merges pending hits into the guest's DR6: 1 when there were any.
u32 DataBpMergeDr6(u32 vcpu);

// Accesses the emulator makes on the guest's behalf, which the processor's
// own debug registers never see. kind 0 read, 1 write.
// Requests #DB for every native breakpoint the access hits.
void CheckDataBreakpoints(u64 linear, u32 kind, u32 size);
// How many of length bytes a block access may move before it reaches a
// breakpoint.
u32 DataBpClampLength(u64 linear, u32 kind, u32 length);

} // namespace Mon
